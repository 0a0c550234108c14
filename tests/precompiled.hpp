// Precompiled once for all test programs. Parsing GoogleTest and the standard headers the
// tests share took more time than compiling the tests' own code, once per file; here they
// are read once per build. Only headers that most test files include belong here: every
// test file pays for loading the whole set.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
