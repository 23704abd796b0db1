// A file of the system's own drivers that programs read the version
// resource of; it has no code that anything runs.
namespace {
[[maybe_unused]] const char kWhat[] = "driver file";
}
