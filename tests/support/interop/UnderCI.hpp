#pragma once

namespace kestrune::test {

// Whether the tests run on the CI machine (CI=true): there an interop test
// whose peer is missing fails instead of skipping, so that a missing install
// step cannot hide behind a green run.
bool underCI();

}  // namespace kestrune::test
