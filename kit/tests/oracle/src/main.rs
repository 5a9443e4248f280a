//! Test oracle: reads corpus.jsonl and records what serde_json says about
//! each input, so the C++ reader can be checked against it message for
//! message. CMake does not build this; see README.md.
//!
//! The records below must stay identical to the ones the C++ tests declare.

mod driver;

use driver::{read, Outcome};
use serde::{Deserialize, Serialize};
use std::collections::BTreeMap;

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct Inner {
    a: u32,
    #[serde(skip_serializing_if = "Option::is_none")]
    b: Option<String>,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "snake_case")]
enum Mode {
    Semantic,
    Hybrid,
    Visual,
}

#[derive(Serialize, Deserialize)]
struct Outer {
    id: String,
    code: u32,
    small: u8,
    neg: i32,
    wide: i64,
    count: usize,
    ratio: f64,
    flag: bool,
    note: Option<String>,
    data: serde_json::Value,
    mode: Mode,
    #[serde(default)]
    tags: Vec<String>,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    inner: Option<Inner>,
}

#[derive(Serialize, Deserialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum Shape {
    Circle { radius: f64 },
    Rect { w: u32, h: u32 },
    Empty {},
}

#[derive(Serialize, Deserialize)]
struct Scores {
    probs: BTreeMap<String, f64>,
    #[serde(default)]
    list: Vec<u8>,
}

fn default_label() -> String {
    "plain".to_string()
}

// Externally tagged, every variant with a body; `_0` holds a variant's one value.
#[derive(Serialize, Deserialize)]
#[serde(rename_all = "camelCase")]
enum Pick {
    Label {
        #[serde(default = "default_label")]
        _0: String,
    },
    Count {
        #[serde(default)]
        _0: u8,
    },
    LongName {},
}

#[derive(Serialize, Deserialize)]
struct Picks {
    pick: Pick,
    #[serde(default)]
    more: Vec<Pick>,
}

fn run(target: &str, input: &str) -> Outcome {
    match target {
        "Outer" => read::<Outer>(input),
        "Inner" => read::<Inner>(input),
        "Shape" => read::<Shape>(input),
        "Mode" => read::<Mode>(input),
        "Value" => read::<serde_json::Value>(input),
        "Scores" => read::<Scores>(input),
        "Pick" => read::<Pick>(input),
        "Picks" => read::<Picks>(input),
        "Vec<u8>" => read::<Vec<u8>>(input),
        "Option<u64>" => read::<Option<u64>>(input),
        other => panic!("unknown target {other:?}"),
    }
}

fn main() {
    driver::main(run);
}
