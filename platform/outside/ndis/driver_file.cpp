// The file of a network driver: nothing runs from it; what is read from it
// is its version resource.
extern "C" int DriverFileMarker() { return 0; }
