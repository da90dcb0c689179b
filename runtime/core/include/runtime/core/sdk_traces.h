#pragma once

// The SDK call traces: the lines the host's SDK libraries write to standard
// output as the game calls them ("[sceDmaSend]", "[sceCdSearchFile]",
// "[SIF module]", "[SifInitRpc]", "[MC] ...", "[mc:open]") and the boot
// program's "Loading segment" lines. They are for finding faults, not for a
// player's log: off until the shell turns them on (PLEXO_SDK_TRACE, which the
// diagnostics setting sets). Safe from any thread.

namespace veskar2 {

void setSdkCallTraces(bool on);
bool sdkCallTraces();

// The traces on or off for one scope, then back as they were.
class SdkCallTracesScope {
public:
    explicit SdkCallTracesScope(bool on) : before_(sdkCallTraces()) { setSdkCallTraces(on); }
    ~SdkCallTracesScope() { setSdkCallTraces(before_); }
    SdkCallTracesScope(const SdkCallTracesScope&) = delete;
    SdkCallTracesScope& operator=(const SdkCallTracesScope&) = delete;

private:
    bool before_;
};

} // namespace veskar2
