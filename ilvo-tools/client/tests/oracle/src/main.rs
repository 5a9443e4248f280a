//! Test oracle for the RPC records: reads the corpus and records what
//! serde_json says about each input (the decoded value written back, or the
//! error message), from text and from an already parsed Value. CMake does not
//! build this; see README.md.
//!
//! The records below mirror the C++ declarations in include/ilvo/client/:
//! same keys, order, widths, absent-field and unknown-key rules.

mod driver;

use driver::{read, Outcome};
use serde::{Deserialize, Serialize};
use serde_json::Value;
use std::collections::BTreeMap;

#[derive(Serialize, Deserialize)]
struct RpcResponse<T> {
    status: String,
    request_id: String,
    data: T,
}
#[derive(Serialize, Deserialize)]
struct RpcFailure {
    status: String,
    request_id: String,
    error: RpcError,
}
#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct RpcError {
    id: String,
    code: u32,
    message: String,
    retryable: bool,
    #[serde(skip_serializing_if = "Option::is_none")]
    details: Option<Value>,
}
#[derive(Serialize, Deserialize)]
struct DeletedData {
    deleted_id: String,
}
#[derive(Serialize, Deserialize)]
struct Page {
    id: String,
    session_id: String,
    url: String,
}
#[derive(Serialize, Deserialize)]
struct Session {
    id: String,
    #[serde(skip_serializing_if = "Option::is_none")]
    group_id: Option<String>,
    project_id: String,
    name: String,
    profile: String,
    profile_id: Option<String>,
    created_at: i64,
    #[serde(flatten)]
    extra: serde_json::Map<String, Value>,
}
#[derive(Serialize, Deserialize)]
struct SessionData {
    session: Session,
}
#[derive(Serialize, Deserialize)]
struct SessionListData {
    sessions: Vec<Session>,
}
#[derive(Serialize, Deserialize)]
#[serde(tag = "type", rename_all = "snake_case", deny_unknown_fields)]
enum SessionLifetime {
    Inactivity { timeout_seconds: u32 },
    Indefinite,
}
#[derive(Serialize, Deserialize)]
#[serde(tag = "mode", rename_all = "snake_case", deny_unknown_fields)]
enum ProxyTls {
    System,
    BrightData,
    Custom { certificate_pem: String },
}
impl Default for ProxyTls {
    fn default() -> Self {
        ProxyTls::System
    }
}
#[derive(Serialize, Deserialize)]
struct OxylabsProxy {
    enabled: bool,
    #[serde(default)]
    masque_enabled: bool,
    #[serde(skip_serializing_if = "Option::is_none")]
    session_id: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")]
    location_parameter: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")]
    location_value: Option<String>,
}
#[derive(Serialize, Deserialize)]
struct Proxy {
    #[serde(default)]
    tls: ProxyTls,
    alias: String,
    #[serde(skip_serializing_if = "Option::is_none")]
    locale: Option<String>,
    upstream_host: String,
    upstream_port: u16,
    username: Option<String>,
    password_set: bool,
    #[serde(skip_serializing_if = "Option::is_none")]
    oxylabs: Option<OxylabsProxy>,
}
#[derive(Serialize, Deserialize)]
struct ProxyListData {
    proxies: Vec<Proxy>,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "snake_case")]
enum ObservationMode {
    Semantic,
    Hybrid,
    Visual,
}
#[derive(Serialize, Deserialize)]
struct ObservationOperationData {
    page: Page,
    observation: PageObservation,
}
#[derive(Serialize, Deserialize)]
struct PageObservation {
    id: String,
    mode: ObservationMode,
    document_sequence: u64,
    captured_at: String,
    title: String,
    truncated: bool,
    omitted_node_count: usize,
    clipped_text_count: usize,
    visited_node_count: usize,
    semantic_bytes: usize,
    viewport: ObservationViewport,
    content: Vec<ObservationContent>,
    elements: Vec<ObservationElement>,
    #[serde(skip_serializing_if = "Option::is_none")]
    screenshot: Option<ObservationScreenshot>,
}
#[derive(Serialize, Deserialize)]
struct ObservationViewport {
    css_width: u32,
    css_height: u32,
    scroll_x: u32,
    scroll_y: u32,
    document_width: u32,
    document_height: u32,
}
#[derive(Serialize, Deserialize)]
struct ObservationContent {
    kind: String,
    #[serde(skip_serializing_if = "Option::is_none")]
    level: Option<u8>,
    #[serde(skip_serializing_if = "Option::is_none")]
    context: Option<String>,
    text: String,
}
#[derive(Serialize, Deserialize)]
struct ObservationElement {
    r#ref: String,
    role: String,
    name: String,
    states: Vec<String>,
    #[serde(skip_serializing_if = "Option::is_none")]
    value: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")]
    destination: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")]
    context: Option<String>,
    in_viewport: bool,
    bounds: ObservationBounds,
}
#[derive(Serialize, Deserialize)]
struct ObservationBounds {
    x: f64,
    y: f64,
    width: f64,
    height: f64,
}

#[derive(Serialize, Deserialize)]
#[serde(tag = "action", rename_all = "kebab-case")]
enum Action {
    Click {
        selector: String,
        #[serde(default, skip_serializing_if = "Option::is_none")]
        mouse_move: Option<bool>,
        #[serde(default, skip_serializing_if = "Option::is_none")]
        scroll: Option<bool>,
    },
    WaitFor {
        selector: String,
        #[serde(default, skip_serializing_if = "Option::is_none")]
        timeout: Option<f64>,
        #[serde(default, skip_serializing_if = "Option::is_none")]
        strict: Option<bool>,
    },
    Type {
        selector: String,
        text: String,
    },
    Clear {
        selector: String,
    },
    Press {
        selector: String,
        key: String,
    },
    Select {
        selector: String,
        value: String,
    },
    ClickLink {
        link: String,
        r#match: FuzzyLinkMatch,
        #[serde(default, skip_serializing_if = "Option::is_none")]
        mouse_move: Option<bool>,
        #[serde(default, skip_serializing_if = "Option::is_none")]
        scroll: Option<bool>,
    },
    Wait {
        seconds: f64,
    },
}
#[derive(Serialize, Deserialize)]
enum LinkMatchKind {
    #[serde(rename = "fuzzy-link")]
    FuzzyLink,
}
#[derive(Serialize, Deserialize)]
struct FuzzyLinkMatch {
    r#type: LinkMatchKind,
    threshold: f64,
}
#[derive(Serialize, Deserialize)]
#[serde(rename_all = "lowercase")]
enum ObservationActionKind {
    Click,
    Type,
    Clear,
    Press,
    Select,
    Hover,
    Scroll,
    Wait,
}
#[derive(Serialize, Deserialize)]
#[serde(rename_all = "lowercase")]
enum ObservationNavigation {
    Url,
    Back,
    Forward,
    Reload,
}
#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct ObservationAction {
    #[serde(skip_serializing_if = "Option::is_none")]
    r#ref: Option<String>,
    action: ObservationActionKind,
    #[serde(skip_serializing_if = "Option::is_none")]
    text: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")]
    key: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")]
    value: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")]
    mouse_move: Option<bool>,
    #[serde(skip_serializing_if = "Option::is_none")]
    scroll: Option<bool>,
    #[serde(skip_serializing_if = "Option::is_none")]
    delta_x: Option<i32>,
    #[serde(skip_serializing_if = "Option::is_none")]
    delta_y: Option<i32>,
    #[serde(skip_serializing_if = "Option::is_none")]
    seconds: Option<f64>,
}

#[derive(Serialize, Deserialize)]
struct PageCapture {
    output_path: String,
    bytesize: u64,
    #[serde(skip_serializing_if = "Option::is_none")]
    target_http_status: Option<u16>,
}
#[derive(Serialize, Deserialize)]
struct PageOperationData {
    page: Page,
    capture: PageCapture,
}
#[derive(Serialize, Deserialize)]
#[serde(rename_all = "lowercase")]
enum ScreenshotFormat {
    Png,
    Jpeg,
    Webp,
}
#[derive(Serialize, Deserialize)]
struct ScreenshotCapture {
    output_path: String,
    bytesize: u64,
    format: ScreenshotFormat,
    mime_type: String,
    #[serde(skip_serializing_if = "Option::is_none")]
    width: Option<u32>,
    #[serde(skip_serializing_if = "Option::is_none")]
    height: Option<u32>,
}
#[derive(Serialize, Deserialize)]
struct ScreenshotOperationData {
    page: Page,
    screenshot: ScreenshotCapture,
}
#[derive(Serialize, Deserialize)]
struct ObservationScreenshot {
    output_path: String,
    bytesize: u64,
    format: ScreenshotFormat,
    mime_type: String,
    width: u32,
    height: u32,
    css_to_image_scale_x: f64,
    css_to_image_scale_y: f64,
}
#[derive(Serialize, Deserialize)]
struct CaptureEvent {
    status: String,
    request_id: String,
    event: String,
    #[serde(skip_serializing_if = "Option::is_none")]
    data: Option<Value>,
    #[serde(skip_serializing_if = "Option::is_none")]
    error: Option<RpcError>,
}
#[derive(Serialize, Deserialize)]
struct BrowserNotification {
    sequence: u64,
    session_id: String,
    origin: String,
    title: String,
    body: String,
    notification_id: String,
    persistent: bool,
    displayed_at: String,
    trust: String,
}
#[derive(Serialize, Deserialize)]
struct BrowserNotificationListData {
    notifications: Vec<BrowserNotification>,
    trust: String,
}

#[derive(Serialize, Deserialize)]
struct StatusReport {
    overall_status: String,
    running_count: u64,
    total_count: u64,
    build: Option<BuildIdentity>,
    checks: Vec<StatusCheck>,
}
#[derive(Serialize, Deserialize)]
struct StatusCheck {
    id: String,
    name: String,
    kind: String,
    running: bool,
    status: String,
    detail: String,
    pids: Vec<u32>,
}
#[derive(Serialize, Deserialize)]
struct BuildIdentity {
    id: String,
    configuration: String,
    worktree: String,
    branch: String,
    commit: String,
    dirty: bool,
}
#[derive(Serialize, Deserialize)]
struct Health {
    version: String,
    pid: u32,
    browser_proxy_port: u16,
    build: Option<BuildIdentity>,
    worker: Worker,
    database_recovery: Option<DatabaseRecoverySummary>,
}
#[derive(Serialize, Deserialize)]
struct Worker {
    state: String,
    #[serde(flatten)]
    extra: BTreeMap<String, Value>,
}
#[derive(Serialize, Deserialize)]
struct DatabaseRecoverySummary {
    schema_version: u32,
    backup_path: String,
    report_path: String,
    issue_count: u64,
    retained_sessions: u64,
}

#[derive(Serialize, Deserialize)]
struct ObservationFindData {
    observation_id: String,
    #[serde(skip_serializing_if = "Option::is_none")]
    query: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")]
    role: Option<String>,
    matches: Vec<ObservationFindMatch>,
    total_matches: u64,
    truncated: bool,
}
#[derive(Serialize, Deserialize)]
#[serde(tag = "type", rename_all = "snake_case")]
enum ObservationFindMatch {
    Content {
        index: u64,
        content: ObservationContent,
    },
    Element {
        element: ObservationElement,
    },
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "camelCase")]
struct ModelProvidersData {
    version: u32,
    connections: Vec<ModelProviderConnection>,
    default_connection_id: Option<String>,
    #[serde(default)]
    model_directories: BTreeMap<String, String>,
}
#[derive(Serialize, Deserialize)]
#[serde(rename_all = "camelCase")]
struct ModelProviderConnection {
    id: String,
    name: String,
    provider: String,
    base_url: Option<String>,
    model_id: String,
}

fn run(target: &str, input: &str) -> Outcome {
    match target {
        "RpcResponse<Value>" => read::<RpcResponse<Value>>(input),
        "RpcResponse<DeletedData>" => read::<RpcResponse<DeletedData>>(input),
        "RpcResponse<ObservationOperationData>" => {
            read::<RpcResponse<ObservationOperationData>>(input)
        }
        "RpcResponse<ObservationFindData>" => read::<RpcResponse<ObservationFindData>>(input),
        "RpcResponse<StatusReport>" => read::<RpcResponse<StatusReport>>(input),
        "RpcResponse<Health>" => read::<RpcResponse<Health>>(input),
        "RpcResponse<SessionListData>" => read::<RpcResponse<SessionListData>>(input),
        "RpcResponse<ProxyListData>" => read::<RpcResponse<ProxyListData>>(input),
        "RpcFailure" => read::<RpcFailure>(input),
        "RpcError" => read::<RpcError>(input),
        "Page" => read::<Page>(input),
        "Session" => read::<Session>(input),
        "SessionData" => read::<SessionData>(input),
        "SessionLifetime" => read::<SessionLifetime>(input),
        "ProxyTls" => read::<ProxyTls>(input),
        "Proxy" => read::<Proxy>(input),
        "OxylabsProxy" => read::<OxylabsProxy>(input),
        "ProxyListData" => read::<ProxyListData>(input),
        "ObservationMode" => read::<ObservationMode>(input),
        "ObservationOperationData" => read::<ObservationOperationData>(input),
        "PageObservation" => read::<PageObservation>(input),
        "ObservationViewport" => read::<ObservationViewport>(input),
        "ObservationContent" => read::<ObservationContent>(input),
        "ObservationElement" => read::<ObservationElement>(input),
        "ObservationBounds" => read::<ObservationBounds>(input),
        "Action" => read::<Action>(input),
        "Vec<Action>" => read::<Vec<Action>>(input),
        "FuzzyLinkMatch" => read::<FuzzyLinkMatch>(input),
        "ObservationAction" => read::<ObservationAction>(input),
        "ObservationActionKind" => read::<ObservationActionKind>(input),
        "ObservationNavigation" => read::<ObservationNavigation>(input),
        "PageCapture" => read::<PageCapture>(input),
        "PageOperationData" => read::<PageOperationData>(input),
        "ScreenshotFormat" => read::<ScreenshotFormat>(input),
        "ScreenshotCapture" => read::<ScreenshotCapture>(input),
        "ScreenshotOperationData" => read::<ScreenshotOperationData>(input),
        "ObservationScreenshot" => read::<ObservationScreenshot>(input),
        "CaptureEvent" => read::<CaptureEvent>(input),
        "BrowserNotification" => read::<BrowserNotification>(input),
        "BrowserNotificationListData" => read::<BrowserNotificationListData>(input),
        "StatusReport" => read::<StatusReport>(input),
        "StatusCheck" => read::<StatusCheck>(input),
        "BuildIdentity" => read::<BuildIdentity>(input),
        "Health" => read::<Health>(input),
        "Worker" => read::<Worker>(input),
        "DatabaseRecoverySummary" => read::<DatabaseRecoverySummary>(input),
        "ObservationFindData" => read::<ObservationFindData>(input),
        "ObservationFindMatch" => read::<ObservationFindMatch>(input),
        "ModelProvidersData" => read::<ModelProvidersData>(input),
        "ModelProviderConnection" => read::<ModelProviderConnection>(input),
        "RpcResponse<ModelProvidersData>" => read::<RpcResponse<ModelProvidersData>>(input),
        other => panic!("unknown target {other:?}"),
    }
}

fn main() {
    driver::main(run);
}
