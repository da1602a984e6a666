// A resource library holds texts only: nothing runs when it is loaded.
#include "platform/sys/module.h"
