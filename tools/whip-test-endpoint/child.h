// The earlier home of HttpGet, for tests still including it; new code includes http_get.h.
#pragma once

#include "whip-test-endpoint/http_get.h"
