// One of two translation units that include every record header of the
// client: record declarations in headers must be one definition program-wide
// (linked together, they must neither collide nor differ).
#include "ilvo/client/records.h"

const void* second_page_record();

const void* first_page_record() { return &kit::json::record<ilvo::client::Page>; }

int main() { return first_page_record() == second_page_record() ? 0 : 1; }
