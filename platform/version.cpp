// Identifies the platform stand-in library in logs and crash reports.
extern "C" const char kPlatformStandInVersion[] = "1.0";
