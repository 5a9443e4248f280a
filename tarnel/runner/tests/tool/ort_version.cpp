// tarnel_ort_version: loads ONNX Runtime as the programs do and prints its
// version, or the error and exit status 1. The loading tests run copies of
// it from folders of their own.
#include <cstdio>

#include "tarnel/runner/ort.h"

int main() {
  auto v = tarnel::runner::ort::version();
  if (!v) {
    std::printf("%s\n", v.error().to_string().c_str());
    return 1;
  }
  std::printf("%s\n", v->c_str());
  return 0;
}
