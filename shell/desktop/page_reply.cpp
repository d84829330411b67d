// The answers of the invoke channel: one envelope per request, sent back as JSON text.
#include "shell/desktop/desktop_internal.h"

namespace kesto {

Json answer_envelope(const Json& value) {
  Json envelope = Json::object();
  envelope["ok"] = value;
  return envelope;
}

Json error_envelope(const Json& record) {
  Json envelope = Json::object();
  envelope["error"] = record;
  return envelope;
}

Json refusal_envelope(std::string_view text) {
  Json envelope = Json::object();
  envelope["refusal"] = std::string(text);
  return envelope;
}

// A kind outside the three named ones also reaches the return below the switch, so the page is
// sent a refusal and no request ends without an envelope.
Json envelope_of(const CommandOutcome& outcome) {
  switch (outcome.kind) {
    case CommandOutcome::Kind::answer:
      return answer_envelope(outcome.body);
    case CommandOutcome::Kind::error:
      return error_envelope(outcome.body);
    case CommandOutcome::Kind::refusal:
      break;
  }
  // Text is unwrapped first, since dump() would add quotes: the JSON string "busy" goes out as
  // busy, while an object goes out as its JSON text.
  return refusal_envelope(outcome.body.is_string() ? outcome.body.get<std::string>()
                                                   : outcome.body.dump());
}

// Both objects get a reference of their own, so the answer can be sent after the signal handler
// that delivered them has returned.
PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

PageReply::~PageReply() {
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

void PageReply::send(const Json& envelope) {
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw here and leave the request unanswered.
  const std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

// Takes ownership: the reply must come from new, and the pointer is dead after this call.
void finish_reply(PageReply* reply, const Json& envelope) {
  reply->send(envelope);
  delete reply;
}

}  // namespace kesto
