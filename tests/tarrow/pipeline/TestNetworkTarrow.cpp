// The tarrow program as shipped (its own recogniser factory and settings),
// with only the ports of a test's network taken from the environment
// (TestNetworkPorts.h), and the limiter's releases stamped when asked.
#include "SingleCaptionTrackInitParams.h"
#include "TarrowInitParams.h"
#include "TarrowMain.h"
#include "TestNetworkPorts.h"

int main(int argc, char* argv[]) {
  TarrowMainHooks hooks;
  hooks.adjustSettings = [](TarrowInitParams& settings) {
    if (settings.pSingleCaptionTrackIP != nullptr) tarrow_test_program::StampReleases(*settings.pSingleCaptionTrackIP);
  };
  hooks.engine.beforeOpen = &tarrow_test_program::UseTestNetworkPorts;
  return tarrow_main(argc, argv, hooks);
}
