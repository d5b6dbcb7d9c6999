#ifndef KELZO_TRUSTEDAUTHORITY_H
#define KELZO_TRUSTEDAUTHORITY_H

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

// Adds a certificate authority to Qt's default TLS configuration for the object's lifetime, as a
// host that trusts a private authority does before the agent posts; the configuration before is
// restored at the end. A null certificate adds nothing.
class TrustedAuthority
{
public:
    explicit TrustedAuthority(const QSslCertificate &certificate)
        : original(QSslConfiguration::defaultConfiguration())
    {
        if (certificate.isNull())
            return;
        QSslConfiguration configuration = original;
        configuration.addCaCertificates(QList<QSslCertificate>{certificate});
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    ~TrustedAuthority() { QSslConfiguration::setDefaultConfiguration(original); }

    TrustedAuthority(const TrustedAuthority &) = delete;
    TrustedAuthority &operator=(const TrustedAuthority &) = delete;

private:
    const QSslConfiguration original;
};

#endif
