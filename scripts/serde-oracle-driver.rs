//! The driver every serde oracle crate shares; scripts/serde-oracle copies it
//! next to the crate's main.rs as src/driver.rs. The crate's `run` maps a
//! target name to `read::<Record>(input)`.
//!
//! Output: one line per corpus line, keys in this order: `target`, `input`,
//! then `ok` (compact `serde_json::to_string` of the decoded value) or
//! `text_error` (Display of the `from_str` error); then, only when the input
//! is valid JSON, `value_ok` or `value_error` (the same type read with
//! `from_value` from a parsed `Value`; those errors carry no position).

use serde::de::DeserializeOwned;
use serde::{Deserialize, Serialize};
use serde_json::Value;
use std::io::{BufRead, BufReader, BufWriter, Write};

#[derive(Deserialize)]
struct Case {
    target: String,
    input: String,
}

pub struct Outcome {
    text: Result<String, String>,
    value: Option<Result<String, String>>,
}

pub fn read<T: DeserializeOwned + Serialize>(input: &str) -> Outcome {
    let text = match serde_json::from_str::<T>(input) {
        Ok(v) => Ok(serde_json::to_string(&v).expect("serialize")),
        Err(e) => Err(e.to_string()),
    };
    let value =
        serde_json::from_str::<Value>(input)
            .ok()
            .map(|v| match serde_json::from_value::<T>(v) {
                Ok(v) => Ok(serde_json::to_string(&v).expect("serialize")),
                Err(e) => Err(e.to_string()),
            });
    Outcome { text, value }
}

fn quote(s: &str) -> String {
    serde_json::to_string(s).expect("serialize")
}

pub fn main(run: fn(&str, &str) -> Outcome) {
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
