#include "pkg/http/request_parser.h"
// Parser implementation lands here.
