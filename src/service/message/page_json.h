#pragma once
// A page of messages as JSON text, written in time proportional to its
// bytes. An agent's reply keeps its rendered blocks as stored JSON text
// (tens of megabytes for a long run); reading that into a document and
// writing it out again costs several times what copying it does, so blocks
// already stored in written form are copied as they are.
//
//   std::string body = "{\"messages\":";
//   message::append_messages_json(body, page);
//   body += '}';

#include <string>
#include <string_view>
#include <vector>

#include "model/message.h"

namespace orbana::message {

// Whether `text` is one JSON document exactly as dump_json writes it, so
// that dump_json(*parse_json(text)) == text. Conservative: anything this
// does not need to see in stored blocks (a fraction or an exponent, a
// repeated key, white space, an escape dump_json would not write, invalid
// UTF-8, very deep nesting) answers false.
bool is_written_json(std::string_view text);

// Appends the messages as a JSON array, byte for byte what
// dump_json(to_json_array(messages)) writes. The messages are changed while
// they are written (their long texts lent out, not copied) and are as they
// were on return.
void append_messages_json(std::string& out, std::vector<model::Message>& messages);
// One message of such an array.
void append_message_json(std::string& out, model::Message& m);

}  // namespace orbana::message
