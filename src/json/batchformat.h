#ifndef KELZO_BATCHFORMAT_H
#define KELZO_BATCHFORMAT_H

#include <cstddef>
#include <string_view>

/**
 * The text form of a batch, in one place for both writers: the layout and the escaping rule that
 * JsonWriter writes any tree in (indentation mode 3, one entry per line, one space per level), and
 * the keys of the batch's objects in the order the text carries them. BatchWriter builds its fixed
 * pieces from these at compile time, so its text is JsonWriter's text of the same document without
 * a second copy of any of it.
 */
namespace BatchFormat {

// ---- Layout (JsonWriter's multi-line modes) ---------------------------------------------------

/// One per level, before each entry of a map and before a closing bracket.
constexpr char indentUnit = ' ';
constexpr std::string_view objectOpen = "{\n";
constexpr std::string_view listOpen = "[\n";
/// Between two entries of a map or two elements of a list (the next entry's indentation follows).
constexpr std::string_view entrySeparator = ",\n";
/// Between a key and its value.
constexpr std::string_view nameSeparator = " : ";
/// Before the indentation of a closing bracket.
constexpr char closeBreak = '\n';
constexpr char objectClose = '}';
constexpr char listClose = ']';
constexpr char quote = '"';
constexpr std::string_view trueText = "true";
constexpr std::string_view falseText = "false";

// ---- Escaping -----------------------------------------------------------------------------------

/// Code units from plainBegin up to plainEnd stand in the text as they are, but the quote and the
/// backslash; every other unit is escaped (control characters, U+0000 included, and everything
/// beyond ASCII, which keeps the text ASCII). U+007F is valid JSON and stays.
constexpr char16_t plainBegin = 0x20;
constexpr char16_t plainEnd = 0x80;
constexpr char backslash = '\\';

/// 1 for a unit that is escaped, 0 for a plain one; free of branches, so that a loop over a
/// string's units is vectorised.
constexpr unsigned needsEscape(char16_t unit)
{
    return unsigned(unsigned(unit) - plainBegin >= unsigned(plainEnd - plainBegin))
        | unsigned(unit == char16_t(quote)) | unsigned(unit == char16_t(backslash));
}

constexpr bool isPlain(char16_t unit)
{
    return needsEscape(unit) == 0;
}

// ---- Keys ----------------------------------------------------------------------------------------
//
// Each list is the one table of an object's keys, in the order the text carries them: ascending by
// code unit, the order of a QVariantMap, which JsonWriter writes a map in. The lists make the
// enumerations below and their names (keyName), and the checks at the end of this file hold them to
// that order.

#define KELZO_BATCH_PROFILE_KEYS(KEY)                                                                   \
    KEY(ApplicationChannel) KEY(ApplicationId) KEY(ApplicationType) KEY(ApplicationVersion)             \
    KEY(ConnectionType) KEY(CountryISO) KEY(DeviceBrand) KEY(DeviceMake) KEY(DeviceModel)               \
    KEY(DeviceVersion) KEY(Events) KEY(IsRoaming) KEY(LocationAccuracy) KEY(LocationSource)             \
    KEY(LocationX) KEY(LocationY) KEY(LocationZ) KEY(OperatingSystem) KEY(OperatingSystemVersion)       \
    KEY(Operator) KEY(OperatorConnectionType) KEY(OperatorName) KEY(Product) KEY(SDKType)               \
    KEY(SDKVersion) KEY(SIM) KEY(SessionRestartTime) KEY(UserId)

#define KELZO_BATCH_EVENT_KEYS(KEY)                                                                     \
    KEY(ConnectionType) KEY(ErrorId) KEY(ErrorLevel) KEY(EventDetail) KEY(EventId) KEY(EventLocalTime) \
    KEY(EventName) KEY(EventParameters) KEY(EventTime) KEY(EventValue) KEY(OperatorConnectionType)

#define KELZO_BATCH_PARAMETER_KEYS(KEY) KEY(Name) KEY(Value)

#define KELZO_BATCH_ENUMERATOR(name) name,
#define KELZO_BATCH_NAME(name) std::string_view(#name),

/// The batch object's keys: the profile's, and "Events".
enum class ProfileKey { KELZO_BATCH_PROFILE_KEYS(KELZO_BATCH_ENUMERATOR) };
/// An event object's keys.
enum class EventKey { KELZO_BATCH_EVENT_KEYS(KELZO_BATCH_ENUMERATOR) };
/// A parameter object's keys.
enum class ParameterKey { KELZO_BATCH_PARAMETER_KEYS(KELZO_BATCH_ENUMERATOR) };

constexpr std::string_view profileKeys[] = {KELZO_BATCH_PROFILE_KEYS(KELZO_BATCH_NAME)};
constexpr std::string_view eventKeys[] = {KELZO_BATCH_EVENT_KEYS(KELZO_BATCH_NAME)};
constexpr std::string_view parameterKeys[] = {KELZO_BATCH_PARAMETER_KEYS(KELZO_BATCH_NAME)};

#undef KELZO_BATCH_ENUMERATOR
#undef KELZO_BATCH_NAME

constexpr std::string_view keyName(ProfileKey key) { return profileKeys[std::size_t(key)]; }
constexpr std::string_view keyName(EventKey key) { return eventKeys[std::size_t(key)]; }
constexpr std::string_view keyName(ParameterKey key) { return parameterKeys[std::size_t(key)]; }

/// The first key of an object: it follows the object's opening, every other key an entry separator.
template<typename Key>
constexpr bool isFirstKey(Key key)
{
    return std::size_t(key) == 0;
}

template<std::size_t N>
constexpr bool ascending(const std::string_view (&keys)[N])
{
    for (std::size_t i = 1; i < N; ++i) {
        if (!(keys[i - 1] < keys[i]))
            return false;
    }
    return true;
}

static_assert(ascending(profileKeys), "the profile's keys are in a QVariantMap's order");
static_assert(ascending(eventKeys), "an event's keys are in a QVariantMap's order");
static_assert(ascending(parameterKeys), "a parameter's keys are in a QVariantMap's order");

template<std::size_t N>
constexpr bool plainKeys(const std::string_view (&keys)[N])
{
    for (std::size_t i = 0; i < N; ++i) {
        for (const char c : keys[i]) {
            if (!isPlain(char16_t(c)))
                return false;
        }
    }
    return true;
}

// The keys go into the text as they are, unescaped.
static_assert(plainKeys(profileKeys) && plainKeys(eventKeys) && plainKeys(parameterKeys), "keys need no escaping");

} // namespace BatchFormat

#endif
