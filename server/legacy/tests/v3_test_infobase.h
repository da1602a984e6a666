// The engine tests' 3.x infobases: the fixture writer's.
#pragma once

#include "server/legacy/v3_fixture_infobase.h"
