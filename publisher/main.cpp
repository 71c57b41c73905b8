/*
 * Prepares the process, then runs the publisher with argv[1], unconverted, as the wire topic.
 */
#include "link.hpp"
#include "publisher.hpp"

int main(int argc, char** argv) {
  link_prepare_process();
  return run_publisher(argc, argv);
}
