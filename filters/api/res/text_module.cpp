// TolEnu4 holds texts only: the interface loads it and reads its strings.
namespace kelto::flt {}
