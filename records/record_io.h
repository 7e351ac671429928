// The XML stream and reader the records are read from and written to.
#pragma once

#include "support/mio_stream.h"
#include "support/xml_reader.h"
