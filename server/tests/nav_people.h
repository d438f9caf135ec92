// The people table the navigation tests walk, and the TOP/BOTTOM/GOTO cases it answers:
// run against a server (test_nav_requests.cpp) and one request at a time in the test
// process (test_one_request.cpp).
#pragma once

#include <string>

#include "table_fixture.h"

namespace vexatest {

// Record order: 1 SMITH 20, 2 JONES 40, 3 BROWN 30, 4 ADAMS 50, 5 MILLER 35.
inline bool make_nav_people(const std::string& path) {
  return make_people(path,
                     {{"SMITH", 20}, {"JONES", 40}, {"BROWN", 30}, {"ADAMS", 50}, {"MILLER", 35}});
}

// A positioning request on handle 1 and the NAME of the record it answers.
struct NavCase {
  int32_t command;
  const char* tag;
  int32_t recno;
  const char* name;
};
inline constexpr NavCase kTopBottomGotoCases[] = {
    {CMD_TOP, "", 0, "SMITH"},     {CMD_BOTTOM, "", 0, "MILLER"},
    {CMD_TOP, "NAME", 0, "ADAMS"}, {CMD_BOTTOM, "NAME", 0, "SMITH"},
    {CMD_TOP, "AGE", 0, "SMITH"},  {CMD_BOTTOM, "AGE", 0, "ADAMS"},
    {CMD_GOTO, "", 3, "BROWN"}};

}  // namespace vexatest
