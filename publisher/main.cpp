#include "console.hpp"
#include "publisher.hpp"

int main(int argc, char** argv) {
  prepare_process();
  return run_publisher(argc, argv);
}
