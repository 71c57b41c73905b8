// sensorwatch: prints one line for each sensor report the gateway
// publishes. The run itself is command.cpp's, shared with the Windows
// entry (main_windows.cpp).
#include "monitor.hpp"

int main(int argc, char** argv) {
  return run_monitor(argc, argv);
}
