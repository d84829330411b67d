// The back end speaks the program's one JSON form (core/json.h).
#pragma once

#include "core/json.h"
