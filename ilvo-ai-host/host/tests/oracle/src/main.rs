//! Test oracle for the browser tools' argument records: reads the corpus and
//! records what serde_json says about each input (the decoded value written
//! back, or the error message), from text and from an already parsed Value.
//! CMake does not build this; see README.md.
//!
//! The records below mirror the C++ declarations in
//! include/ilvo/host/browser_tool_args.h: same keys, order, widths, absent-
//! field and unknown-key rules. Optional fields that the array form may leave
//! off carry `#[serde(default)]`.

mod driver;

use driver::{read, Outcome};
use serde::de::{Deserializer, Error};
use serde::{Deserialize, Serialize};
use serde_json::{Map, Value};

#[derive(Serialize, Deserialize, Default)]
#[serde(rename_all = "lowercase")]
enum IlvoObservationMode {
    #[default]
    Auto,
    Semantic,
    Hybrid,
    Visual,
}

#[derive(Serialize, Deserialize, Default)]
#[serde(rename_all = "lowercase")]
enum IlvoHTMLMode {
    #[default]
    Compact,
    Raw,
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
enum TaskMode {
    Auto,
    Read,
    Interact,
    Visual,
    Source,
    Diagnostics,
    Notifications,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct ObservationAction {
    #[serde(rename = "ref", skip_serializing_if = "Option::is_none")]
    reference: Option<String>,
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
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum FinishCondition {
    TextPresent { text: String },
    ParagraphChanged { after: String },
    ElementValue { name: String, role: String, value: String },
    UrlEquals { url: String },
}

fn parse_action_item(item: Value) -> Result<ObservationAction, String> {
    let mut object: Map<String, Value> = match item {
        Value::Object(o) => o,
        _ => return Err("Expected an action object".into()),
    };
    if object.contains_key("delta_x") || object.contains_key("delta_y") {
        return Err("Chat scroll actions require direction and distance, not native wheel deltas".into());
    }
    let direction = object.remove("direction").filter(|v| !v.is_null());
    let distance = object.remove("distance").filter(|v| !v.is_null());
    if object.get("action").and_then(Value::as_str) == Some("scroll") {
        let d = distance
            .as_ref()
            .and_then(|v| if v.is_i64() || v.is_u64() { v.as_i64() } else { None })
            .filter(|d| (1..=10000).contains(d))
            .ok_or("Scroll distance must be 1–10000 CSS pixels")?;
        let (x, y) = match direction.as_ref().and_then(Value::as_str) {
            Some("down") => (0, -d),
            Some("up") => (0, d),
            Some("left") => (d, 0),
            Some("right") => (-d, 0),
            _ => return Err("Scroll direction must be down, up, left, or right".into()),
        };
        object.insert("delta_x".into(), x.into());
        object.insert("delta_y".into(), y.into());
    } else if direction.is_some() || distance.is_some() {
        return Err("Only scroll actions accept direction and distance".into());
    }
    serde_json::from_value(Value::Object(object)).map_err(|e| e.to_string())
}

fn parse_actions<'de, D: Deserializer<'de>>(d: D) -> Result<Vec<ObservationAction>, D::Error> {
    Vec::<Value>::deserialize(d)?
        .into_iter()
        .map(|item| parse_action_item(item).map_err(D::Error::custom))
        .collect()
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct IlvoCurrentPageArgs {
    #[serde(default)]
    session_id: Option<String>,
    #[serde(default)]
    timeout: Option<f64>,
    #[serde(default)]
    wait: Option<f64>,
    #[serde(default)]
    include_html: bool,
    #[serde(default)]
    max_chars: Option<u64>,
    #[serde(default)]
    html_mode: IlvoHTMLMode,
    #[serde(default)]
    query: Option<String>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct IlvoCaptureArgs {
    url: String,
    #[serde(default)]
    session_id: Option<String>,
    #[serde(default)]
    profile: Option<String>,
    #[serde(default)]
    proxy: Option<String>,
    #[serde(default)]
    timeout: Option<f64>,
    #[serde(default)]
    wait: Option<f64>,
    #[serde(default)]
    max_chars: Option<u64>,
    #[serde(default)]
    html_mode: IlvoHTMLMode,
    #[serde(default)]
    query: Option<String>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct IlvoNavigateArgs {
    #[serde(default)]
    url: Option<String>,
    #[serde(default)]
    navigation: Option<ObservationNavigation>,
    #[serde(default)]
    session_id: Option<String>,
    #[serde(default)]
    profile: Option<String>,
    #[serde(default)]
    proxy: Option<String>,
    #[serde(default)]
    mode: IlvoObservationMode,
    #[serde(default)]
    timeout: Option<f64>,
    #[serde(default)]
    wait: Option<f64>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct IlvoReadArgs {
    #[serde(default)]
    url: Option<String>,
    #[serde(default)]
    session_id: Option<String>,
    #[serde(default)]
    profile: Option<String>,
    #[serde(default)]
    query: Option<String>,
    #[serde(default)]
    timeout: Option<f64>,
    #[serde(default)]
    wait: Option<f64>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct IlvoRecallArgs {
    #[serde(default)]
    evidence_ids: Vec<String>,
    #[serde(default)]
    query: Option<String>,
    #[serde(default)]
    fields: Option<Vec<String>>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct IlvoRecallVisualArgs {
    observation_id: String,
    element_ref: Option<String>,
    padding_css: Option<f64>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct IlvoObserveArgs {
    #[serde(default)]
    session_id: Option<String>,
    #[serde(default)]
    mode: IlvoObservationMode,
    #[serde(default)]
    timeout: Option<f64>,
    #[serde(default)]
    wait: Option<f64>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct IlvoFindArgs {
    observation_id: String,
    #[serde(default)]
    query: Option<String>,
    #[serde(default)]
    role: Option<String>,
    #[serde(default)]
    limit: Option<u64>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct IlvoActionArgs {
    finish_when: Option<Vec<FinishCondition>>,
    observation_id: String,
    #[serde(deserialize_with = "parse_actions")]
    actions: Vec<ObservationAction>,
    #[serde(default)]
    mode: IlvoObservationMode,
    #[serde(default)]
    timeout: Option<f64>,
    #[serde(default)]
    wait: Option<f64>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct IlvoWaitAndActCondition {
    query: String,
    #[serde(default)]
    role: Option<String>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct IlvoWaitAndActAction {
    name: String,
    role: Option<String>,
    action: ObservationActionKind,
    #[serde(default)]
    text: Option<String>,
    #[serde(default)]
    key: Option<String>,
    #[serde(default)]
    value: Option<String>,
    #[serde(default)]
    mouse_move: Option<bool>,
    #[serde(default)]
    scroll: Option<bool>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct IlvoWaitAndActArgs {
    session_id: Option<String>,
    wait_for: IlvoWaitAndActCondition,
    action: IlvoWaitAndActAction,
    #[serde(default)]
    mode: IlvoObservationMode,
    #[serde(default)]
    timeout: Option<f64>,
    #[serde(default)]
    poll_interval: Option<f64>,
    #[serde(default)]
    wait: Option<f64>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct BeginTaskArgs {
    task: TaskMode,
    #[serde(default)]
    session_id: Option<String>,
    #[serde(default)]
    profile: Option<String>,
    #[serde(default)]
    url: Option<String>,
    #[serde(default)]
    query: Option<String>,
}

mod delegate {
    use super::FinishCondition;
    use serde::{Deserialize, Serialize};

    #[derive(Serialize, Deserialize)]
    #[serde(deny_unknown_fields)]
    pub struct TextValue {
        field: String,
        text: String,
    }

    #[derive(Serialize, Deserialize)]
    #[serde(deny_unknown_fields)]
    pub struct Args {
        goal: String,
        #[serde(default)]
        profile: Option<String>,
        #[serde(default)]
        text_values: Vec<TextValue>,
        #[serde(default)]
        finish_when: Option<Vec<FinishCondition>>,
    }
}

fn run(target: &str, input: &str) -> Outcome {
    match target {
        "IlvoCurrentPageArgs" => read::<IlvoCurrentPageArgs>(input),
        "IlvoCaptureArgs" => read::<IlvoCaptureArgs>(input),
        "IlvoNavigateArgs" => read::<IlvoNavigateArgs>(input),
        "IlvoReadArgs" => read::<IlvoReadArgs>(input),
        "IlvoRecallArgs" => read::<IlvoRecallArgs>(input),
        "IlvoRecallVisualArgs" => read::<IlvoRecallVisualArgs>(input),
        "IlvoObserveArgs" => read::<IlvoObserveArgs>(input),
        "IlvoFindArgs" => read::<IlvoFindArgs>(input),
        "IlvoActionArgs" => read::<IlvoActionArgs>(input),
        "IlvoWaitAndActCondition" => read::<IlvoWaitAndActCondition>(input),
        "IlvoWaitAndActAction" => read::<IlvoWaitAndActAction>(input),
        "IlvoWaitAndActArgs" => read::<IlvoWaitAndActArgs>(input),
        "BeginTaskArgs" => read::<BeginTaskArgs>(input),
        "TextValue" => read::<delegate::TextValue>(input),
        "Args" => read::<delegate::Args>(input),
        "FinishCondition" => read::<FinishCondition>(input),
        "TaskMode" => read::<TaskMode>(input),
        "IlvoObservationMode" => read::<IlvoObservationMode>(input),
        "IlvoHTMLMode" => read::<IlvoHTMLMode>(input),
        other => panic!("unknown target {other:?}"),
    }
}

fn main() {
    driver::main(run);
}
