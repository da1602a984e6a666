// The engine tests' language module: the fixture writer's.
#pragma once

#include "server/legacy/v3_fixture_language.h"
