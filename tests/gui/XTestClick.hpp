#pragma once

namespace kestrune::test {

// A left click at a point of the X screen ($DISPLAY), posted through XTEST as
// a person's would be. False when the server has no XTEST.
bool xtestClick(int x, int y);

}  // namespace kestrune::test
