// The forms of Tandrelctl status's output: text for a person, one JSON object
// for a program, the metrics text exposition format for a metrics server.
#pragma once

#include <string>

#include "StatusVerdict.h"

std::wstring FormatStatusText(const StatusFacts& facts, const StatusVerdict& verdict, IClock& clock);
std::wstring FormatStatusJson(const StatusFacts& facts, const StatusVerdict& verdict, IClock& clock);
// As UTF-8, line feeds only (ControlMetrics.cpp).
std::string FormatMetrics(const StatusFacts& facts, const StatusVerdict& verdict);
