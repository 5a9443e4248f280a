#include <sys/stat.h>

#include "brask/models_service/agent.h"

namespace brask::models_service {

ServiceResult<std::optional<std::filesystem::path>> download_directory(const kit::json::Value& params) {
  const auto* object = params.if_object();
  const auto* directory = object ? object->find("directory") : nullptr;
  if (!directory) return std::nullopt;
  if (!directory->is_string()) return std::unexpected(ServiceError{"Choose a model download folder."});
  const std::string& text = directory->as_string();
  const ServiceError not_a_folder{"Choose an absolute folder path for the model download."};
  // A NUL would cut the path short for the system: "/a\0/../b" names "/a".
  if (!text.starts_with('/') || text.find('\0') != std::string::npos) return std::unexpected(not_a_folder);
  // Only something that exists and is not a folder is refused; a path whose
  // state cannot be read is left to the install to report.
  struct stat info {};
  if (::stat(text.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return std::unexpected(not_a_folder);
  const auto* model = object->find("modelId");
  if (!model || !model->is_string()) return std::unexpected(ServiceError{"Choose a model for the download folder."});
  return std::filesystem::path(text);
}

}  // namespace brask::models_service
