#include "publisher.hpp"

int main(int argc, char** argv) {
  return run_publisher(argc, argv);
}
