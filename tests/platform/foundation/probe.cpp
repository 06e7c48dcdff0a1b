// A loadable object that lives inside a bundle folder, for the bundle look-up tests.
extern "C" __attribute__((visibility("default"))) int probeMarker() { return 7; }
