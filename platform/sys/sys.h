// The platform base: the services that the system's code expects of its
// operating system, built on Linux. Each concern has its own header in this
// folder; this header only gathers them.
#pragma once
