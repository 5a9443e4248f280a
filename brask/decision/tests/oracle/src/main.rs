//! Test oracle for the typed decision answer records: reads the corpus and
//! records what serde_json says about each input (the decoded value written
//! back, or the error message), from text and from an already parsed Value.
//! CMake does not build this; regen.sh does.
//!
//! The records mirror the C++ declarations in include/brask/decision/
//! (response.h, openai.h): same keys, order, widths and unknown-key rules.
//! Each OpenAI wire answer carries its optional "name" in every variant, as
//! the C++ declaration does.

mod driver;

use driver::{read, Outcome};
use serde::{Deserialize, Serialize};
use std::collections::BTreeMap;

#[derive(Serialize, Deserialize)]
struct Usage {
    input_tokens: u64,
    output_tokens: u64,
}

#[derive(Serialize, Deserialize)]
#[serde(tag = "type", rename_all = "lowercase")]
enum Answer {
    Noul {
        noul: f64,
    },
    Choice {
        choice: String,
        probabilities: BTreeMap<String, f64>,
        confidence: f64,
    },
    Score {
        score: f64,
        legend: BTreeMap<String, serde_json::Value>,
        probabilities: BTreeMap<String, f64>,
        confidence: f64,
    },
}

#[derive(Serialize, Deserialize)]
struct DecisionResponse {
    model: String,
    answers: BTreeMap<String, Answer>,
    usage: Option<Usage>,
}

mod openai {
    use super::Usage;
    use serde::{Deserialize, Serialize};

    #[derive(Serialize, Deserialize)]
    pub struct ChoiceProbability {
        value: String,
        probability: f64,
    }

    #[derive(Serialize, Deserialize)]
    pub struct ScoreProbability {
        value: u64,
        label: String,
        probability: f64,
    }

    #[derive(Serialize, Deserialize)]
    #[serde(tag = "type", rename_all = "lowercase")]
    pub enum WireAnswer {
        Predicate {
            name: Option<String>,
            probability: f64,
        },
        Choice {
            name: Option<String>,
            choice: String,
            confidence: f64,
            probabilities: Vec<ChoiceProbability>,
        },
        Score {
            name: Option<String>,
            score: f64,
            confidence: f64,
            probabilities: Vec<ScoreProbability>,
        },
        Refusal {
            name: Option<String>,
        },
    }

    #[derive(Serialize, Deserialize)]
    pub struct Response {
        model: String,
        answers: Vec<WireAnswer>,
        usage: Usage,
    }
}

fn run(target: &str, input: &str) -> Outcome {
    match target {
        "DecisionResponse" => read::<DecisionResponse>(input),
        "Answer" => read::<Answer>(input),
        "Usage" => read::<Usage>(input),
        "openai::Response" => read::<openai::Response>(input),
        "openai::WireAnswer" => read::<openai::WireAnswer>(input),
        "openai::ScoreProbability" => read::<openai::ScoreProbability>(input),
        other => panic!("unknown target {other:?}"),
    }
}

fn main() {
    driver::main(run);
}
