#include "brask/models_service/agent.h"
#include "brask/models_service/storage.h"

namespace brask::models_service {

ModelsService::ModelsService(config::CredentialStore credentials_, std::filesystem::path models_directory_,
                             std::shared_ptr<const config::ProviderStorage> storage_)
    : credentials(std::move(credentials_)),
      models_directory(std::move(models_directory_)),
      storage(storage_ ? std::move(storage_) : std::make_shared<IlvoModelsStorage>()),
      locations(storage) {}

}  // namespace brask::models_service
