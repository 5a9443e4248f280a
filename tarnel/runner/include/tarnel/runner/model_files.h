// What a model load is given: the model's files, the device, the threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarnel::runner {

struct ModelFiles {
  std::filesystem::path graph;                       // "<id>.onnx"
  std::filesystem::path tokenizer;                   // "<id>.tokenizer.json"
  std::filesystem::path config;                      // "<id>.json"
  std::optional<std::filesystem::path> calibration;  // "<id>.calibration.json"
};

// Only Cpu runs; the others are refused when a session opens.
enum class Device : std::uint8_t { cpu, cuda, metal };

// Intra-op threads for ONNX Runtime; absent keeps the runtime's default.
using Threads = std::optional<std::uint32_t>;

}  // namespace tarnel::runner
