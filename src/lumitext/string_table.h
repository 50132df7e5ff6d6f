// The compiled string table of liblumitext.
#pragma once

namespace lumitext {

// The text with the given id, or nullptr when the table has none.
const char* FindString(unsigned int id);

}  // namespace lumitext
