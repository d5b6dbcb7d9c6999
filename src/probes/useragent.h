#ifndef KELZO_USERAGENT_H
#define KELZO_USERAGENT_H

#include <QString>

class KelzoPlatform;

/**
 * The browser-like user-agent text sent with every post: Windows version, device, default locale
 * and host application, for example
 * "Mozilla/5.0 (UnknownU; ; Windows NT 6.1; AcmeX1/2.1; en-GB) AppleWebKit/2.0.2
 * (KHTML, like Gecko) Demo/1.0 Safari/2.0.2". Reads every fact afresh from `platform` at each
 * call.
 */
QString buildUserAgent(KelzoPlatform &platform);

#endif
