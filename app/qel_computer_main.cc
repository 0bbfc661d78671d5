/*
 * Entry point that passes the command line and the Linux backend's factory to qel::launch::Run,
 * returning its status as the process exit code.
 */
#include "launch/launch.h"
#include "linux/router.h"

int main(int argc, char** argv) {
  return qel::launch::Run(argc, argv, qel::linux_backend::New);
}
