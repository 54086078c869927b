// A fresh temporary directory per test, removed afterwards.
#pragma once

#include "kit/testing/testing.h"

using TestDir = kit::testing::TempDir;
