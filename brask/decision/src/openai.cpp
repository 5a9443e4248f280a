/*
 * Puts a decision request into the OpenAI Decisions wire form, posts it and turns the reply back
 * into the common response type. OpenAI::with_endpoint checks the key and endpoint before a client
 * can be had from it. OpenAI::evaluate then runs the whole path: request check, model check,
 * request_payload, remote::post, JSON parsing, convert and a last check of the response against
 * the request. Questions and answers are paired by position as well as by name, so request_payload
 * and convert must walk the questions in the same order.
 */
#include "brask/decision/openai.h"

#include "brask/config/connection.h"
#include "remote.h"

namespace brask::decision::openai {

namespace {

// The rejected member is a plain function pointer, so its lambda must not capture anything.
const remote::Wording words{
    .missing_key = "OpenAI Decisions requires an API key.",
    .invalid_endpoint = "Invalid OpenAI Decisions endpoint.",
    .insecure_endpoint = "OpenAI Decisions requires HTTPS, or HTTP on loopback for tests.",
    .unreachable = "Could not reach OpenAI Decisions.",
    .rejected =
        [](std::string_view status) {
          return "OpenAI Decisions rejected the request (HTTP " + std::string(status) +
                 "). Check API access, the key, and request limits.";
        },
    .unreadable = "Could not read OpenAI Decisions' response.",
    .too_large = "OpenAI Decisions' response exceeded its size limit.",
};

constexpr std::string_view supported_model = "gpt-6-luna";

// A string's own characters; any other value as compact JSON.
std::string text_form(const Value& v) { return v.is_string() ? v.as_string() : kit::json::to_text(v); }

// Builds a two-member object for one choice or score level. The keys are not checked against each
// other, so they must differ.
Value entry(std::string_view k1, std::string v1, std::string_view k2, std::string v2) {
  kit::json::Object o;
  o.push_back_unchecked(std::string(k1), Value(std::move(v1)));
  o.push_back_unchecked(std::string(k2), Value(std::move(v2)));
  return Value(std::move(o));
}

using Fault = std::unexpected<DecisionError>;
Fault unexpected_type() { return fail("OpenAI Decisions returned an unexpected answer type."); }

// Turns one wire answer into the common form, provided its kind fits the question. Inside this
// namespace the bare ChoiceAnswer and ScoreAnswer are the wire types, and the decision:: ones are
// the result. Value ranges and the sum of the probabilities are not looked at here; evaluate
// leaves them to validate_for.
DecisionResult<Answer> convert_one(const Question& question, const NamedAnswer& wire) {
  if (std::holds_alternative<RefusalAnswer>(wire))
    return fail("OpenAI Decisions refused a question. Revise the decision input or question.");
  if (const auto* p = std::get_if<PredicateAnswer>(&wire)) {
    if (!std::holds_alternative<NoulQuestion>(question)) return unexpected_type();
    return NoulAnswer{p->probability};
  }
  if (const auto* c = std::get_if<ChoiceAnswer>(&wire)) {
    const auto* q = std::get_if<ChoiceQuestion>(&question);
    if (!q) return unexpected_type();
    std::map<std::string, double> probabilities;
    for (const auto& e : c->probabilities) probabilities[e.value] = e.probability;
    // Repeated labels collapse in the map: three entries with "a" twice leave a map of two, and 2
    // < 3 is refused. A label unknown to the question passes if the count is right, and is caught
    // later when validate_for compares the keys.
    if (probabilities.size() < c->probabilities.size() || c->probabilities.size() != q->criteria.size())
      return fail("OpenAI Decisions returned duplicate or missing choices.");
    return decision::ChoiceAnswer{c->choice, std::move(probabilities), c->confidence};
  }
  // The three other kinds have returned by now; std::get would throw if the answer held something
  // else.
  const auto& s = std::get<ScoreAnswer>(wire);
  const auto* q = std::get_if<ScoreQuestion>(&question);
  if (!q) return unexpected_type();
  decision::ScoreAnswer out{s.score, {}, {}, s.confidence};
  for (const auto& e : s.probabilities) {
    // The range test comes first because the value is a zero-based index into the criteria. The
    // label must be that same index in decimal, so value 2 goes with "2".
    if (e.value >= q->criteria.size() || e.label != level_key(e.value))
      return fail("OpenAI Decisions returned an unknown score level.");
    if (!out.probabilities.emplace(e.label, e.probability).second)
      return fail("OpenAI Decisions returned duplicate score levels.");
  }
  // With indexes in range and no duplicates, an equal count means that each level occurs exactly
  // once.
  if (s.probabilities.size() != q->criteria.size()) return fail("OpenAI Decisions returned missing score levels.");
  // The legend is filled from the question's own criteria and not from the reply.
  for (std::size_t i = 0; i < q->criteria.size(); ++i) out.legend[level_key(i)] = q->criteria[i];
  return out;
}

// Returns a reference, so the empty fallback is static and the visitor spells out its reference
// return type; a deduced type would copy the name and leave the result dangling.
const std::string& name_of(const NamedAnswer& a) {
  static const std::string none;
  const auto& name = std::visit([](const auto& x) -> const std::optional<std::string>& { return x.name; }, a);
  return name ? *name : none;
}
// Needed beside name_of, which gives the same empty string for a missing name and for an empty
// one.
bool has_name(const NamedAnswer& a) {
  return std::visit([](const auto& x) { return x.name.has_value(); }, a);
}

}  // namespace

std::string default_endpoint() {
  return std::string(config::default_base_url(config::ProviderKind::openai_decisions)) + "/decisions";
}

// Writes one question with its ID as the "name" that convert later expects back. The three
// question kinds become "predicate", "choice" and "score".
Value question_payload(std::string_view id, const Question& question) {
  kit::json::Object o;
  std::visit(
      [&](const auto& q) {
        using Q = std::remove_cvref_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, NoulQuestion>) {
          o.push_back_unchecked("type", Value("predicate"));
          o.push_back_unchecked("name", Value(std::string(id)));
          std::string text = text_form(q.instructions);
          // The predicate form written here has no member for criteria, so they are appended to
          // the instructions: "Is it red?" with criteria "Shade counts" becomes "Is it red?", a
          // line break and "Criteria: Shade counts".
          if (q.criteria) text += "\nCriteria: " + text_form(*q.criteria);
          o.push_back_unchecked("instructions", Value(std::move(text)));
        } else if constexpr (std::is_same_v<Q, ChoiceQuestion>) {
          o.push_back_unchecked("type", Value("choice"));
          o.push_back_unchecked("name", Value(std::string(id)));
          o.push_back_unchecked("instructions", Value(text_form(q.instructions)));
          kit::json::Array choices;
          for (const auto& [label, description] : q.criteria)
            choices.push_back(entry("value", label, "description", text_form(description)));
          o.push_back_unchecked("choices", Value(std::move(choices)));
        } else {
          o.push_back_unchecked("type", Value("score"));
          o.push_back_unchecked("name", Value(std::string(id)));
          o.push_back_unchecked("instructions", Value(text_form(q.instructions)));
          kit::json::Array levels;
          // Levels are labelled by position, "0" upwards, and convert_one checks the returned
          // labels against the same level_key.
          for (std::size_t i = 0; i < q.criteria.size(); ++i)
            levels.push_back(entry("label", level_key(i), "description", text_form(q.criteria[i])));
          o.push_back_unchecked("levels", Value(std::move(levels)));
        }
      },
      question);
  return Value(std::move(o));
}

Value request_payload(const DecisionRequest& request) {
  kit::json::Object o;
  o.push_back_unchecked("model", Value(request.model));
  // The state is sent as text: a string goes as it is, and an object or array as its compact JSON.
  o.push_back_unchecked("input", Value(text_form(request.state)));
  kit::json::Array questions;
  for (const auto& [id, question] : request.questions) questions.push_back(question_payload(id, question));
  o.push_back_unchecked("questions", Value(std::move(questions)));
  return Value(std::move(o));
}

// Matches the reply to the request one by one and stops at the first answer that does not fit, so
// a partly converted response is not returned.
DecisionResult<DecisionResponse> convert(const DecisionRequest& request, Response reply) {
  // Equal counts are what keep the iterator below within the answers, as it moves on once per
  // question without an end test.
  if (reply.answers.size() != request.questions.size())
    return fail("OpenAI Decisions returned an incomplete response.");
  DecisionResponse out{std::move(reply.model), {}, reply.usage};
  auto wire = reply.answers.begin();
  for (const auto& [id, question] : request.questions) {
    // Two answers that swapped places are refused even if both names are known, because an answer
    // is tied to the question at its own position.
    if (!has_name(*wire) || name_of(*wire) != id)
      return fail("OpenAI Decisions returned mismatched question names or order.");
    auto answer = convert_one(question, *wire);
    if (!answer) return std::unexpected(std::move(answer.error()));
    out.answers[id] = std::move(*answer);
    ++wire;
  }
  return out;
}

DecisionResult<OpenAI> OpenAI::with_endpoint(std::string api_key, std::string_view endpoint, RemoteSettings settings) {
  // The check only views the key, which is moved into the client afterwards.
  auto url = remote::check(api_key, endpoint, words);
  if (!url) return std::unexpected(std::move(url.error()));
  return OpenAI(std::move(*url), std::move(api_key), std::move(settings));
}

DecisionResult<DecisionResponse> OpenAI::evaluate(const DecisionRequest& request, std::stop_token stop) const {
  if (auto valid = request.validate(); !valid) return std::unexpected(std::move(valid.error()));
  // An exact comparison made before anything is sent, so another model name costs no network call.
  if (request.model != supported_model) return fail("OpenAI Decisions currently supports gpt-6-luna.");
  auto body = remote::post(endpoint_, api_key_, kit::json::to_text(request_payload(request)), settings_, stop, words);
  if (!body) return std::unexpected(std::move(body.error()));
  auto reply = kit::json::from_text<Response>(*body);
  if (!reply) return fail("OpenAI Decisions returned an invalid response.", reply.error().to_string());
  auto response = convert(request, std::move(*reply));
  if (!response) return response;
  // Convert has settled names, kinds and counts; this adds the ranges, the probability sums and
  // the exact choice labels.
  if (auto checked = response->validate_for(request); !checked) return std::unexpected(std::move(checked.error()));
  return response;
}

}  // namespace brask::decision::openai
