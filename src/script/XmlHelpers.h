#pragma once
// The few XML operations the script needs, over TinyXML, with our result codes.
#include <cstddef>
#include "../support/ResultCodes.h"

class TiXmlNode;
class TiXmlElement;
class TiXmlDocument;

#include <string>

// On a refusal, `fault` (when given) says why, with the line and column.
WBRESULT XmlParseText(const char* text, size_t length, TiXmlDocument** out, std::wstring* fault = nullptr);
WBRESULT XmlGetEncodingIndex(const TiXmlNode* node, int* index);
const char* XmlEncodingName(int index);
int EncodingIndexFromName(const char* name);
WBRESULT XmlFreeDocument(TiXmlNode* document);
WBRESULT XmlListChildElements(const TiXmlNode* node, TiXmlElement** array, size_t* count);
WBRESULT XmlFindChild(const TiXmlNode* node, const char* name, TiXmlNode** out);
WBRESULT XmlGetName(const TiXmlNode* element, const char** name);
WBRESULT XmlGetText(const TiXmlNode* element, const char** text);
WBRESULT XmlGetAttribute(const TiXmlNode* element, const char* name, const char** value);
WBRESULT XmlNewDocument(int encodingIndex, TiXmlDocument** out);
WBRESULT XmlAddElement(TiXmlNode* parent, const char* name, const char* text, TiXmlElement** out);
WBRESULT XmlSetText(TiXmlNode* element, const char* text);
