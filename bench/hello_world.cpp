// The baseline for start-up measurements: a program that prints one line and ends, built and linked like
// vexactl.
#include <iostream>

int main() {
  std::ios::sync_with_stdio(false);
  std::cout << "hello, world\n";
  return 0;
}
