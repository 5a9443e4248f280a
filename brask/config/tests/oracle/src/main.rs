//! Test oracle for the provider connection and catalog records: reads the
//! corpus and records what serde_json says about each input (the decoded
//! value written back, or the error message), from text and from an already
//! parsed Value. CMake does not build this; see README.md.
//!
//! The records below mirror the C++ declarations in include/brask/config/:
//! same keys, order, widths, absent-field and unknown-key rules. UUIDs are
//! plain strings here (no UUID crate is packaged for the offline build); the
//! corpus holds only well-formed lower-case UUID texts, and kit's own tests
//! cover UUID parsing.

mod driver;

use driver::{read, Outcome};
use serde::de::Deserializer;
use serde::{Deserialize, Serialize};
use std::collections::BTreeMap;
use std::path::PathBuf;

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "kebab-case")]
enum ProviderKind {
    Openai,
    OpenaiDecisions,
    OpenaiCompatible,
    Openrouter,
    Anthropic,
    Gemini,
    Ollama,
    Brask,
    Qeth,
    Tarnel,
}

fn null_as_empty<'de, D: Deserializer<'de>>(d: D) -> Result<String, D::Error> {
    Ok(Option::<String>::deserialize(d)?.unwrap_or_default())
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "camelCase")]
struct Connection {
    id: String,
    name: String,
    provider: ProviderKind,
    base_url: Option<String>,
    #[serde(default, deserialize_with = "null_as_empty")]
    model_id: String,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "camelCase")]
struct Registry {
    version: u32,
    connections: Vec<Connection>,
    default_connection_id: Option<String>,
    #[serde(default)]
    model_directories: BTreeMap<String, PathBuf>,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "camelCase", deny_unknown_fields)]
struct ModelStoreConfiguration {
    directory: PathBuf,
    #[serde(default)]
    model_directories: BTreeMap<String, PathBuf>,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "lowercase")]
enum OpenAIModelStatus {
    Active,
    Deprecated,
    Retired,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "camelCase")]
struct OpenAIModelMetadata {
    display_name: String,
    reasoning_efforts: Vec<String>,
    speeds: Vec<String>,
    status: OpenAIModelStatus,
    // Required although its value may be null.
    #[serde(deserialize_with = "Option::deserialize")]
    default_reasoning: Option<String>,
    default_speed: String,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "camelCase")]
struct OpenAIModelCatalog {
    schema_version: u32,
    revision: u64,
    models: BTreeMap<String, OpenAIModelMetadata>,
}

#[derive(Serialize, Deserialize)]
struct CredentialSource {
    service: String,
    account: String,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "camelCase")]
struct MigrationItem {
    connection: Connection,
    credential_source: Option<CredentialSource>,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "camelCase")]
struct MigrationRequest {
    migration_id: String,
    providers: Vec<MigrationItem>,
    default_connection_id: Option<String>,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "camelCase")]
struct MigrationResult {
    connection_ids: BTreeMap<String, String>,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "camelCase")]
struct ImportItem {
    connection: Connection,
    api_key: Option<String>,
}

mod local {
    use serde::{Deserialize, Serialize};

    #[derive(Serialize, Deserialize)]
    pub struct Manifest {
        id: String,
        name: String,
        disable_thinking: bool,
        architecture: String,
        file: String,
        repository: String,
        revision: String,
        size: u64,
        sha256: String,
    }

    #[derive(Serialize, Deserialize)]
    pub struct Catalog {
        models: Vec<Manifest>,
    }
}

mod decision {
    use serde::{Deserialize, Serialize};

    #[derive(Serialize, Deserialize, Default)]
    #[serde(rename_all = "lowercase")]
    pub enum ModelEngine {
        #[default]
        Tarnel,
        Skerrow,
    }

    #[derive(Serialize, Deserialize)]
    pub struct ModelFile {
        file: String,
        url: String,
        size: u64,
        sha256: String,
    }

    #[derive(Serialize, Deserialize)]
    pub struct Manifest {
        id: String,
        name: String,
        size: u64,
        revision: String,
        #[serde(default)]
        engine: ModelEngine,
        entry_file: Option<String>,
        files: Vec<ModelFile>,
    }

    #[derive(Serialize, Deserialize)]
    pub struct Catalog {
        models: Vec<Manifest>,
    }
}

fn run(target: &str, input: &str) -> Outcome {
    match target {
        "ProviderKind" => read::<ProviderKind>(input),
        "Connection" => read::<Connection>(input),
        "Registry" => read::<Registry>(input),
        "ModelStoreConfiguration" => read::<ModelStoreConfiguration>(input),
        "OpenAIModelStatus" => read::<OpenAIModelStatus>(input),
        "CredentialSource" => read::<CredentialSource>(input),
        "MigrationItem" => read::<MigrationItem>(input),
        "MigrationRequest" => read::<MigrationRequest>(input),
        "MigrationResult" => read::<MigrationResult>(input),
        "ImportItem" => read::<ImportItem>(input),
        "OpenAIModelMetadata" => read::<OpenAIModelMetadata>(input),
        "OpenAIModelCatalog" => read::<OpenAIModelCatalog>(input),
        "local::Manifest" => read::<local::Manifest>(input),
        "local::Catalog" => read::<local::Catalog>(input),
        "decision::ModelEngine" => read::<decision::ModelEngine>(input),
        "decision::ModelFile" => read::<decision::ModelFile>(input),
        "decision::Manifest" => read::<decision::Manifest>(input),
        "decision::Catalog" => read::<decision::Catalog>(input),
        other => panic!("unknown target {other:?}"),
    }
}

fn main() {
    driver::main(run);
}
