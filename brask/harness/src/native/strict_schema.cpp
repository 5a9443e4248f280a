// The strict form of Responses tool parameter schemas. Only object schemas
// change; everything else ("$ref", numeric bounds, formats) is kept as it
// is, so the strict form accepts no argument the original refuses.
#include "brask/harness/native/session.h"

namespace brask::harness::native {

namespace json = kit::json;

namespace {

void make_strict(json::Value& schema);

void each_in_object(json::Value* v) {
  if (!v) return;
  if (auto* o = v->if_object())
    for (auto& [key, sub] : *o) make_strict(sub);
}

void each_in_array(json::Value* v) {
  if (!v) return;
  if (auto* a = v->if_array())
    for (auto& sub : *a) make_strict(sub);
}

bool is_object_schema(const json::Object& o) {
  const auto* type = o.find("type");
  return (type && type->is_string() && type->as_string() == "object") || o.contains("properties");
}

void make_strict(json::Value& schema) {
  auto* o = schema.if_object();
  if (!o) return;
  if (is_object_schema(*o)) {
    // Members are looked up again after each insert: an insert may move them.
    if (auto& properties = (*o)["properties"]; !properties.is_object()) properties = json::Object{};
    if (!o->contains("additionalProperties")) o->insert_or_assign("additionalProperties", false);
    json::Array required;
    for (const auto& [name, sub] : o->find("properties")->as_object()) required.emplace_back(name);
    o->insert_or_assign("required", std::move(required));
  }
  each_in_object(o->find("properties"));
  each_in_object(o->find("$defs"));
  for (std::string_view key : {"anyOf", "oneOf", "allOf"}) each_in_array(o->find(key));
  if (auto* items = o->find("items")) {
    if (items->is_array())
      each_in_array(items);
    else
      make_strict(*items);
  }
}

}  // namespace

json::Value strict_schema(const json::Value& schema) {
  json::Value out = schema;
  make_strict(out);
  return out;
}

}  // namespace brask::harness::native
