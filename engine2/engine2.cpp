// The replay engine's exported entry points arrive with the replay work; until
// then the library exports nothing, so a caller's symbol lookup fails cleanly.
namespace {
[[maybe_unused]] const char kLibraryName[] = "vx_engine2";
}
