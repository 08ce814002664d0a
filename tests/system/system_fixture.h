// The system tests' names for the fixture every test on the image shares (tests/board).
#pragma once

#include "board_fixture.h"

namespace systest {

using namespace boardtest;  // NOLINT(google-build-using-namespace): the tests' shared vocabulary
using SystemTest = boardtest::BoardTest;

}  // namespace systest
