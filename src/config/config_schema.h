#pragma once

#include <string_view>

namespace tovalo::pipelines {

// The built-in JSON Schema (draft 7 keywords) of the pipeline configuration
// file: the whole contract of the file in one place. The validator in
// validation.h implements exactly the keywords used here and refuses a schema
// with any other, so a rule added here cannot be silently ignored.
//
// Notes for whoever edits it:
// - Patterns are searched for, not anchored, unless they anchor themselves;
//   '.' does not match a line feed, and '$' matches only at the very end.
// - The time zone names are aliases included, in a fixed order that the
//   enumeration message repeats; loading a zone is checked later, at start-up.
// - The two rules under "allOf" tie fields together: a grouped pipeline needs a
//   "groupBy", and an XML source needs a "dataPath" and a "recordTag".
// - The text is cut into several literals because some compilers limit the
//   length of one literal.
inline constexpr std::string_view kConfigSchema =
    R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "Tovalo pipeline configuration",
  "type": "object",
  "required": ["pipelines"],
  "properties": {
    "pipelines": {
      "description": "The pipelines to run on this Tovalo instance",
      "type": "array",
      "minItems": 1,
      "uniqueItems": true,
      "items": {
        "type": "object",
        "required": [
          "name", "source", "sourceType", "httpMethod", "cronPattern", "timestampPattern",
          "datePattern", "timezone", "primaryFields", "sendaroUrl", "isMultiple"
        ],
        "properties": {
          "name": { "type": "string" },
          "cronPattern": {
            "type": "string",
            "pattern": "^(((@every (([0-9]+)h)?(([0-9]+)m)?(([0-9]+)s)?(([0-9]+)MS)?)|(([0-9]+|\\*) ([0-9]+|\\*) ([0-9]+|\\*) ([0-9]+|\\*) ([0-9]+|\\*) ([0-9]+|\\*) ([0-9]+|\\*)))+|(\\*|[0-9]+(-[0-9]+)?)(/[0-9]+)?(,(\\*|[0-9]+(-[0-9]+)?)(/[0-9]+)?)* (\\*|[0-9]+(-[0-9]+)?)(/[0-9]+)?(,(\\*|[0-9]+(-[0-9]+)?)(/[0-9]+)?)* (\\*|[0-9]+(-[0-9]+)?)(/[0-9]+)?(,(\\*|[0-9]+(-[0-9]+)?)(/[0-9]+)?)* (\\*|[0-9]+(-[0-9]+)?)(/[0-9]+)?(,(\\*|[0-9]+(-[0-9]+)?)(/[0-9]+)?)* (\\*|([0-9]+|(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec))(-([0-9]+|(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)))?)(/[0-9]+)?(,(\\*|([0-9]+|(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec))(-([0-9]+|(?i:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)))?)(/[0-9]+)?)* (\\*|([0-9]+|(?i:sun|mon|tue|wed|thu|fri|sat))(-([0-9]+|(?i:sun|mon|tue|wed|thu|fri|sat)))?)(/[0-9]+)?(,(\\*|([0-9]+|(?i:sun|mon|tue|wed|thu|fri|sat))(-([0-9]+|(?i:sun|mon|tue|wed|thu|fri|sat)))?)(/[0-9]+)?)* (\\*|[0-9]+(-[0-9]+)?)(/[0-9]+)?(,(\\*|[0-9]+(-[0-9]+)?)(/[0-9]+)?)*)$"
          },
          "source": { "type": "string", "pattern": "^https?://.+$" },
          "sourceType": { "type": "string", "enum": ["XML", "CSV", "JSON"] },
          "httpMethod": { "type": "string", "enum": ["GET", "POST"] },
          "isMultiple": { "type": "boolean" },
          "dataPath": { "type": "array", "items": { "type": "string" } },
          "primaryFields": {
            "type": "array",
            "items": { "type": "string" },
            "minItems": 1,
            "uniqueItems": true
          },
          "separator": { "type": "string" },
          "queryParams": {
            "type": "object",
            "patternProperties": { "^.*$": { "type": "string" } },
            "additionalProperties": false
          },
          "headers": {
            "type": "object",
            "patternProperties": { "^.*$": { "type": "string" } },
            "additionalProperties": false
          },
          "postData": { "type": "object" },
          "sendaroUrl": { "type": "string", "pattern": "^wss?://.+$" },
          "sendaroAuthData": { "type": "object" },
          "timestampPattern": {
            "type": "string",
            "pattern": "^(YYYY|MM|DD|T|hh|mm|ss|z|zz|Z|:|-|/| )+$"
          },
          "datePattern": { "type": "string", "pattern": "^(YYYY|MM|DD|-|/| )+$" },
          "groupBy": { "type": "string" },
          "recordTag": { "type": "string" },
          "timezone": {
            "type": "string",
            "enum": [
)json"
    R"json(        "Africa/Abidjan", "Africa/Accra", "Africa/Addis_Ababa", "Africa/Algiers", "Africa/Asmara",
        "Africa/Asmera", "Africa/Bamako", "Africa/Bangui", "Africa/Banjul", "Africa/Blantyre",
        "Africa/Brazzaville", "Africa/Bujumbura", "Africa/Cairo", "Africa/Casablanca",
        "Africa/Ceuta", "Africa/Conakry", "Africa/Dakar", "Africa/Dar_es_Salaam",
        "Africa/Djibouti", "Africa/Douala", "Africa/El_Aaiun", "Africa/Freetown",
        "Africa/Gaborone", "Africa/Harare", "Africa/Johannesburg", "Africa/Juba",
        "Africa/Kampala", "Africa/Khartoum", "Africa/Kigali", "Africa/Kinshasa", "Africa/Lagos",
        "Africa/Libreville", "Africa/Lome", "Africa/Luanda", "Africa/Lubumbashi", "Africa/Lusaka",
        "Africa/Malabo", "Africa/Maputo", "Africa/Maseru", "Africa/Mbabane", "Africa/Mogadishu",
        "Africa/Monrovia", "Africa/Nairobi", "Africa/Ndjamena", "Africa/Niamey",
        "Africa/Nouakchott", "Africa/Ouagadougou", "Africa/Porto-Novo", "Africa/Sao_Tome",
        "Africa/Timbuktu", "Africa/Tripoli", "Africa/Tunis", "Africa/Windhoek",
        "America/Adak", "America/Anchorage", "America/Anguilla", "America/Antigua",
        "America/Araguaina", "America/Argentina/Buenos_Aires", "America/Argentina/Catamarca",
        "America/Argentina/ComodRivadavia", "America/Argentina/Cordoba",
        "America/Argentina/Jujuy", "America/Argentina/La_Rioja", "America/Argentina/Mendoza",
        "America/Argentina/Rio_Gallegos", "America/Argentina/Salta", "America/Argentina/San_Juan",
        "America/Argentina/San_Luis", "America/Argentina/Tucuman", "America/Argentina/Ushuaia",
        "America/Aruba", "America/Asuncion", "America/Atikokan", "America/Atka", "America/Bahia",
        "America/Bahia_Banderas", "America/Barbados", "America/Belem", "America/Belize",
        "America/Blanc-Sablon", "America/Boa_Vista", "America/Bogota", "America/Boise",
        "America/Buenos_Aires", "America/Cambridge_Bay", "America/Campo_Grande", "America/Cancun",
        "America/Caracas", "America/Catamarca", "America/Cayenne", "America/Cayman",
        "America/Chicago", "America/Chihuahua", "America/Coral_Harbour", "America/Cordoba",
        "America/Costa_Rica", "America/Creston", "America/Cuiaba", "America/Curacao",
        "America/Danmarkshavn", "America/Dawson", "America/Dawson_Creek", "America/Denver",
        "America/Detroit", "America/Dominica", "America/Edmonton", "America/Eirunepe",
        "America/El_Salvador", "America/Ensenada", "America/Fort_Wayne", "America/Fortaleza",
        "America/Glace_Bay", "America/Godthab", "America/Goose_Bay", "America/Grand_Turk",
        "America/Grenada", "America/Guadeloupe", "America/Guatemala", "America/Guayaquil",
        "America/Guyana", "America/Halifax", "America/Havana", "America/Hermosillo",
        "America/Indiana/Indianapolis", "America/Indiana/Knox", "America/Indiana/Marengo",
        "America/Indiana/Petersburg", "America/Indiana/Tell_City", "America/Indiana/Valparaiso",
        "America/Indiana/Vevay", "America/Indiana/Vincennes", "America/Indiana/Winamac",
        "America/Indianapolis", "America/Inuvik", "America/Iqaluit", "America/Jamaica",
        "America/Jujuy", "America/Juneau", "America/Kentucky/Louisville",
        "America/Kentucky/Monticello", "America/Knox_IN", "America/Kralendijk", "America/La_Paz",
        "America/Lima", "America/Los_Angeles", "America/Louisville", "America/Lower_Princes",
        "America/Maceio", "America/Managua", "America/Manaus", "America/Marigot",
        "America/Martinique", "America/Matamoros", "America/Mazatlan", "America/Mendoza",
        "America/Menominee", "America/Merida", "America/Metlakatla", "America/Mexico_City",
        "America/Miquelon", "America/Moncton", "America/Monterrey", "America/Montevideo",
        "America/Montreal", "America/Montserrat", "America/Nassau", "America/New_York",
        "America/Nipigon", "America/Nome", "America/Noronha", "America/North_Dakota/Beulah",
        "America/North_Dakota/Center", "America/North_Dakota/New_Salem", "America/Ojinaga",
        "America/Panama", "America/Pangnirtung", "America/Paramaribo", "America/Phoenix",
        "America/Port_of_Spain", "America/Port-au-Prince", "America/Porto_Acre",
        "America/Porto_Velho", "America/Puerto_Rico", "America/Rainy_River",
        "America/Rankin_Inlet", "America/Recife", "America/Regina", "America/Resolute",
        "America/Rio_Branco", "America/Rosario", "America/Santa_Isabel", "America/Santarem",
        "America/Santiago", "America/Santo_Domingo", "America/Sao_Paulo", "America/Scoresbysund",
        "America/Shiprock", "America/Sitka", "America/St_Barthelemy", "America/St_Johns",
        "America/St_Kitts", "America/St_Lucia", "America/St_Thomas", "America/St_Vincent",
        "America/Swift_Current", "America/Tegucigalpa", "America/Thule", "America/Thunder_Bay",
        "America/Tijuana", "America/Toronto", "America/Tortola", "America/Vancouver",
        "America/Virgin", "America/Whitehorse", "America/Winnipeg", "America/Yakutat",
        "America/Yellowknife",
        "Antarctica/Casey", "Antarctica/Davis", "Antarctica/DumontDUrville",
        "Antarctica/Macquarie", "Antarctica/Mawson", "Antarctica/McMurdo", "Antarctica/Palmer",
        "Antarctica/Rothera", "Antarctica/South_Pole", "Antarctica/Syowa", "Antarctica/Troll",
        "Antarctica/Vostok",
        "Arctic/Longyearbyen",
        "Asia/Aden", "Asia/Almaty", "Asia/Amman", "Asia/Anadyr", "Asia/Aqtau", "Asia/Aqtobe",
        "Asia/Ashgabat", "Asia/Ashkhabad", "Asia/Baghdad", "Asia/Bahrain", "Asia/Baku",
        "Asia/Bangkok", "Asia/Beirut", "Asia/Bishkek", "Asia/Brunei", "Asia/Calcutta",
        "Asia/Choibalsan", "Asia/Chongqing", "Asia/Chungking", "Asia/Colombo", "Asia/Dacca",
        "Asia/Damascus", "Asia/Dhaka", "Asia/Dili", "Asia/Dubai", "Asia/Dushanbe", "Asia/Gaza",
        "Asia/Harbin", "Asia/Hebron", "Asia/Ho_Chi_Minh", "Asia/Hong_Kong", "Asia/Hovd",
        "Asia/Irkutsk", "Asia/Istanbul", "Asia/Jakarta", "Asia/Jayapura", "Asia/Jerusalem",
        "Asia/Kabul", "Asia/Kamchatka", "Asia/Karachi", "Asia/Kashgar", "Asia/Kathmandu",
        "Asia/Katmandu", "Asia/Khandyga", "Asia/Kolkata", "Asia/Krasnoyarsk", "Asia/Kuala_Lumpur",
        "Asia/Kuching", "Asia/Kuwait", "Asia/Macao", "Asia/Macau", "Asia/Magadan",
        "Asia/Makassar", "Asia/Manila", "Asia/Muscat", "Asia/Nicosia", "Asia/Novokuznetsk",
        "Asia/Novosibirsk", "Asia/Omsk", "Asia/Oral", "Asia/Phnom_Penh", "Asia/Pontianak",
        "Asia/Pyongyang", "Asia/Qatar", "Asia/Qyzylorda", "Asia/Rangoon", "Asia/Riyadh",
        "Asia/Saigon", "Asia/Sakhalin", "Asia/Samarkand", "Asia/Seoul", "Asia/Shanghai",
        "Asia/Singapore", "Asia/Taipei", "Asia/Tashkent", "Asia/Tbilisi", "Asia/Tehran",
        "Asia/Tel_Aviv", "Asia/Thimbu", "Asia/Thimphu", "Asia/Tokyo", "Asia/Ujung_Pandang",
        "Asia/Ulaanbaatar", "Asia/Ulan_Bator", "Asia/Urumqi", "Asia/Ust-Nera", "Asia/Vientiane",
        "Asia/Vladivostok", "Asia/Yakutsk", "Asia/Yekaterinburg", "Asia/Yerevan",
        "Atlantic/Azores", "Atlantic/Bermuda", "Atlantic/Canary", "Atlantic/Cape_Verde",
        "Atlantic/Faeroe", "Atlantic/Faroe", "Atlantic/Jan_Mayen", "Atlantic/Madeira",
        "Atlantic/Reykjavik", "Atlantic/South_Georgia", "Atlantic/St_Helena", "Atlantic/Stanley",
        "Australia/ACT", "Australia/Adelaide", "Australia/Brisbane", "Australia/Broken_Hill",
        "Australia/Canberra", "Australia/Currie", "Australia/Darwin", "Australia/Eucla",
        "Australia/Hobart", "Australia/LHI", "Australia/Lindeman", "Australia/Lord_Howe",
        "Australia/Melbourne", "Australia/North", "Australia/NSW", "Australia/Perth",
        "Australia/Queensland", "Australia/South", "Australia/Sydney", "Australia/Tasmania",
        "Australia/Victoria", "Australia/West", "Australia/Yancowinna",
        "Brazil/Acre", "Brazil/DeNoronha", "Brazil/East", "Brazil/West",
        "Canada/Atlantic", "Canada/Central", "Canada/Eastern", "Canada/East-Saskatchewan",
        "Canada/Mountain", "Canada/Newfoundland", "Canada/Pacific", "Canada/Saskatchewan",
        "Canada/Yukon",
        "Chile/Continental", "Chile/EasterIsland",
        "Cuba", "Egypt", "Eire",
        "Etc/GMT", "Etc/GMT+0", "Etc/UCT", "Etc/Universal", "Etc/UTC", "Etc/Zulu",
        "Europe/Amsterdam", "Europe/Andorra", "Europe/Athens", "Europe/Belfast",
        "Europe/Belgrade", "Europe/Berlin", "Europe/Bratislava", "Europe/Brussels",
        "Europe/Bucharest", "Europe/Budapest", "Europe/Busingen", "Europe/Chisinau",
        "Europe/Copenhagen", "Europe/Dublin", "Europe/Gibraltar", "Europe/Guernsey",
        "Europe/Helsinki", "Europe/Isle_of_Man", "Europe/Istanbul", "Europe/Jersey",
        "Europe/Kaliningrad", "Europe/Kiev", "Europe/Lisbon", "Europe/Ljubljana", "Europe/London",
        "Europe/Luxembourg", "Europe/Madrid", "Europe/Malta", "Europe/Mariehamn", "Europe/Minsk",
        "Europe/Monaco", "Europe/Moscow", "Europe/Nicosia", "Europe/Oslo", "Europe/Paris",
        "Europe/Podgorica", "Europe/Prague", "Europe/Riga", "Europe/Rome", "Europe/Samara",
        "Europe/San_Marino", "Europe/Sarajevo", "Europe/Simferopol", "Europe/Skopje",
        "Europe/Sofia", "Europe/Stockholm", "Europe/Tallinn", "Europe/Tirane", "Europe/Tiraspol",
        "Europe/Uzhgorod", "Europe/Vaduz", "Europe/Vatican", "Europe/Vienna", "Europe/Vilnius",
        "Europe/Volgograd", "Europe/Warsaw", "Europe/Zagreb", "Europe/Zaporozhye",
        "Europe/Zurich",
        "GB", "GB-Eire", "GMT", "GMT+0", "GMT0", "GMT-0", "Greenwich", "Hongkong", "Iceland",
        "Indian/Antananarivo", "Indian/Chagos", "Indian/Christmas", "Indian/Cocos",
        "Indian/Comoro", "Indian/Kerguelen", "Indian/Mahe", "Indian/Maldives", "Indian/Mauritius",
        "Indian/Mayotte", "Indian/Reunion",
        "Iran", "Israel", "Jamaica", "Japan", "Kwajalein", "Libya",
        "Mexico/BajaNorte", "Mexico/BajaSur", "Mexico/General",
        "Navajo", "NZ", "NZ-CHAT",
        "Pacific/Apia", "Pacific/Auckland", "Pacific/Chatham", "Pacific/Chuuk", "Pacific/Easter",
        "Pacific/Efate", "Pacific/Enderbury", "Pacific/Fakaofo", "Pacific/Fiji",
        "Pacific/Funafuti", "Pacific/Galapagos", "Pacific/Gambier", "Pacific/Guadalcanal",
        "Pacific/Guam", "Pacific/Honolulu", "Pacific/Johnston", "Pacific/Kiritimati",
        "Pacific/Kosrae", "Pacific/Kwajalein", "Pacific/Majuro", "Pacific/Marquesas",
        "Pacific/Midway", "Pacific/Nauru", "Pacific/Niue", "Pacific/Norfolk", "Pacific/Noumea",
        "Pacific/Pago_Pago", "Pacific/Palau", "Pacific/Pitcairn", "Pacific/Pohnpei",
        "Pacific/Ponape", "Pacific/Port_Moresby", "Pacific/Rarotonga", "Pacific/Saipan",
        "Pacific/Samoa", "Pacific/Tahiti", "Pacific/Tarawa", "Pacific/Tongatapu", "Pacific/Truk",
        "Pacific/Wake", "Pacific/Wallis", "Pacific/Yap",
        "Poland", "Portugal", "PRC", "ROC", "ROK", "Singapore", "Turkey", "UCT", "Universal",
        "US/Alaska", "US/Aleutian", "US/Arizona", "US/Central", "US/Eastern", "US/East-Indiana",
        "US/Hawaii", "US/Indiana-Starke", "US/Michigan", "US/Mountain", "US/Pacific", "US/Samoa",
        "UTC", "W-SU", "Zulu")json"
    R"json(
            ]
          }
        },
        "allOf": [
          {
            "anyOf": [
              {
                "required": ["groupBy"],
                "properties": { "isMultiple": { "const": true }, "groupBy": { "pattern": "^.+$" } }
              },
              { "properties": { "isMultiple": { "const": false } } }
            ]
          },
          {
            "anyOf": [
              {
                "not": {
                  "required": ["sourceType"],
                  "properties": { "sourceType": { "const": "XML" } }
                }
              },
              {
                "required": ["dataPath", "recordTag"],
                "properties": { "dataPath": { "minItems": 1 }, "recordTag": { "pattern": "^.+$" } }
              }
            ]
          }
        ]
      }
    }
  }
}
)json";

}  // namespace tovalo::pipelines
