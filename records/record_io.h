// The XML stream and reader the records are read from and written to.
#pragma once

struct MIO_STREAM;
struct XML_READER;
