// The other translation unit of first.cpp's program.
#include "ilvo/client/records.h"

const void* second_page_record() { return &kit::json::record<ilvo::client::Page>; }
