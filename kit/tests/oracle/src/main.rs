//! Test oracle: reads corpus.jsonl and records what serde_json says about
//! each input, so the C++ reader can be checked against it message for
//! message. CMake does not build this; see README.md.
//!
//! The records below must stay identical to the ones the C++ tests declare.

use serde::de::DeserializeOwned;
use serde::{Deserialize, Serialize};
use std::collections::BTreeMap;
use std::io::{BufRead, BufReader, BufWriter, Write};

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

#[derive(Deserialize)]
struct Case {
    target: String,
    input: String,
}

/// Outcome of reading one input: straight from text, and (when the text is
/// valid JSON at all) again from an already-parsed Value, which reports no
/// position and sometimes words things differently.
struct Outcome {
    text: Result<String, String>,
    value: Option<Result<String, String>>,
}

fn read<T: DeserializeOwned + Serialize>(input: &str) -> Outcome {
    let text = match serde_json::from_str::<T>(input) {
        Ok(v) => Ok(serde_json::to_string(&v).expect("serialize")),
        Err(e) => Err(e.to_string()),
    };
    let value = serde_json::from_str::<serde_json::Value>(input)
        .ok()
        .map(|v| match serde_json::from_value::<T>(v) {
            Ok(v) => Ok(serde_json::to_string(&v).expect("serialize")),
            Err(e) => Err(e.to_string()),
        });
    Outcome { text, value }
}

fn run(target: &str, input: &str) -> Outcome {
    match target {
        "Outer" => read::<Outer>(input),
        "Inner" => read::<Inner>(input),
        "Shape" => read::<Shape>(input),
        "Mode" => read::<Mode>(input),
        "Value" => read::<serde_json::Value>(input),
        "Scores" => read::<Scores>(input),
        "Vec<u8>" => read::<Vec<u8>>(input),
        "Option<u64>" => read::<Option<u64>>(input),
        other => panic!("unknown target {other:?}"),
    }
}

fn quote(s: &str) -> String {
    serde_json::to_string(s).expect("serialize")
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    if args.len() != 3 {
        eprintln!("usage: {} CORPUS.jsonl OUT.jsonl", args[0]);
        std::process::exit(2);
    }
    let corpus = std::fs::File::open(&args[1]).expect("open corpus");
    let mut out = BufWriter::new(std::fs::File::create(&args[2]).expect("create output"));

    for (n, line) in BufReader::new(corpus).lines().enumerate() {
        let line = line.expect("read corpus");
        if line.trim().is_empty() {
            continue;
        }
        let case: Case = serde_json::from_str(&line)
            .unwrap_or_else(|e| panic!("corpus line {}: {e}", n + 1));
        let outcome = run(&case.target, &case.input);

        // Built by hand: serde_json's own maps would sort the keys, and the
        // C++ side reads these lines in a fixed order.
        let mut rec = format!(
            "{{\"target\":{},\"input\":{}",
            quote(&case.target),
            quote(&case.input)
        );
        match &outcome.text {
            Ok(json) => rec += &format!(",\"ok\":{json}"),
            Err(msg) => rec += &format!(",\"text_error\":{}", quote(msg)),
        }
        match &outcome.value {
            Some(Ok(json)) => rec += &format!(",\"value_ok\":{json}"),
            Some(Err(msg)) => rec += &format!(",\"value_error\":{}", quote(msg)),
            None => {}
        }
        rec.push('}');
        writeln!(out, "{rec}").expect("write output");
    }
    out.flush().expect("flush output");
}
