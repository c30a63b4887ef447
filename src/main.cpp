#include "base/log.h"

int main() {
  dororiruvi::log_line("dororiruvi 1.9.0");
  return 0;
}
