// A stand-in worker for the stop-step test: the only file of a FROM-scratch
// image. It takes the worker's arguments and runs like a long job. As the
// container's first process it ignores SIGTERM, like a stubborn worker, so
// only a kill ends it early. It ends by itself after ten minutes, so that a
// test run killed before its clean-up leaves nothing running for long.
#include <ctime>

#include <unistd.h>

int main() {
  const std::time_t end = std::time(nullptr) + 600;
  while (std::time(nullptr) < end) sleep(10);
}
