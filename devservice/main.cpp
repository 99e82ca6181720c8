// The development service: a loopback stand-in for the Norvane service and its storage.
#include <cstdio>

int main() {
  std::puts("devservice: not yet");
  return 0;
}
