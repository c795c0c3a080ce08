#include "capture/Engine.h"

#include <exception>

TEngine::TEngine()
{
    FTable.OnLog = [this](const std::string& text, int32_t level) { FHttp.Reports.DoLog(text, level); };
    FHttp.Resume.SetClock([this] { return FTable.Now(); });
    FTls.OnNotDecrypted = [this](const TTlsNotDecrypted& connection) { ReportNotDecrypted(connection); };
}

TEngine::~TEngine()
{
    try {
        DestroyAll();
    } catch (const std::exception&) {
        // A report that failed here has nobody left to tell; the capture thread's clean-up
        // ends the engine first and reports its failures.
    }
}

void TEngine::Housekeep()
{
    FTls.Poll();
}

bool TEngine::WantsHousekeeping() const
{
    return FTls.FollowsKeyLogFile();
}

void TEngine::DestroyAll()
{
    FTable.DestroyAll();
    FTls.EndAll();
    FHttp.Resume.DropHeld();
    FHttp.Bodies.Finish();
}

void TEngine::ReportNotDecrypted(const TTlsNotDecrypted& connection)
{
    TSavedFile record;
    record.Endpoints = TEndpoints{connection.Flow.ClientIP, connection.Flow.ServerIP, connection.Flow.ClientPort,
                                  connection.Flow.ServerPort, connection.Tls};
    record.Host = connection.ServerName.empty() ? IPToStr(connection.Flow.ServerIP) : connection.ServerName;
    record.NotDecrypted = true;
    record.Incomplete = std::string(NotDecryptedText) + ": " + connection.Reason;
    FHttp.Reports.DoLog("TLS connection " + std::to_string(connection.Flow.Number) + " to " + record.Host +
                            " not decrypted: " + connection.Reason,
                        LogLevelAnomaly);
    FHttp.Reports.DoFileSaved(record);
}
