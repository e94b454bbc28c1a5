#pragma once
// The terminal library's documented constants. Every terminal backend offers exactly
// these values: the bridge agent hands whatever it receives straight to its own
// terminal library, so a value that differed here would reach a real broker.
#include <cstdint>

namespace orvik::terminal {

struct TerminalConstants {
    // Timeframes.
    static constexpr int TIMEFRAME_M1 = 1;
    static constexpr int TIMEFRAME_M5 = 5;
    static constexpr int TIMEFRAME_M15 = 15;
    static constexpr int TIMEFRAME_M30 = 30;
    static constexpr int TIMEFRAME_H1 = 16385;
    static constexpr int TIMEFRAME_H4 = 16388;
    static constexpr int TIMEFRAME_D1 = 16408;

    // Order and position types.
    static constexpr int ORDER_TYPE_BUY = 0;
    static constexpr int ORDER_TYPE_SELL = 1;
    static constexpr int POSITION_TYPE_BUY = 0;
    static constexpr int POSITION_TYPE_SELL = 1;

    // Trade request actions.
    static constexpr int TRADE_ACTION_DEAL = 1;
    static constexpr int TRADE_ACTION_SLTP = 6;  // new stop loss and take profit of a position

    // Order filling kinds (the request's type_filling).
    static constexpr int ORDER_FILLING_FOK = 0;
    static constexpr int ORDER_FILLING_IOC = 1;
    static constexpr int ORDER_FILLING_RETURN = 2;

    // Order lifetime.
    static constexpr int ORDER_TIME_GTC = 0;

    // A symbol's filling_mode flags: which filling kinds the broker accepts.
    static constexpr int SYMBOL_FILLING_FOK = 1;
    static constexpr int SYMBOL_FILLING_IOC = 2;

    // A symbol's trade_mode.
    static constexpr int SYMBOL_TRADE_MODE_DISABLED = 0;
    static constexpr int SYMBOL_TRADE_MODE_LONGONLY = 1;
    static constexpr int SYMBOL_TRADE_MODE_SHORTONLY = 2;
    static constexpr int SYMBOL_TRADE_MODE_CLOSEONLY = 3;
    static constexpr int SYMBOL_TRADE_MODE_FULL = 4;

    // A symbol's trade_exemode (how the broker executes market orders).
    static constexpr int SYMBOL_TRADE_EXECUTION_REQUEST = 0;
    static constexpr int SYMBOL_TRADE_EXECUTION_INSTANT = 1;
    static constexpr int SYMBOL_TRADE_EXECUTION_MARKET = 2;
    static constexpr int SYMBOL_TRADE_EXECUTION_EXCHANGE = 3;

    // Deal types and entries; entries 1, 2 and 3 close (part of) a position.
    static constexpr int DEAL_TYPE_BUY = 0;
    static constexpr int DEAL_TYPE_SELL = 1;
    static constexpr int DEAL_ENTRY_IN = 0;
    static constexpr int DEAL_ENTRY_OUT = 1;
    static constexpr int DEAL_ENTRY_INOUT = 2;
    static constexpr int DEAL_ENTRY_OUT_BY = 3;

    // Why a deal happened.
    static constexpr int DEAL_REASON_CLIENT = 0;
    static constexpr int DEAL_REASON_EXPERT = 3;
    static constexpr int DEAL_REASON_SL = 4;
    static constexpr int DEAL_REASON_TP = 5;

    // Trade server return codes.
    static constexpr int TRADE_RETCODE_REQUOTE = 10004;
    static constexpr int TRADE_RETCODE_DONE = 10009;
    static constexpr int TRADE_RETCODE_INVALID = 10013;
    static constexpr int TRADE_RETCODE_INVALID_VOLUME = 10014;
    static constexpr int TRADE_RETCODE_INVALID_PRICE = 10015;
    static constexpr int TRADE_RETCODE_INVALID_STOPS = 10016;
    static constexpr int TRADE_RETCODE_TRADE_DISABLED = 10017;
    static constexpr int TRADE_RETCODE_MARKET_CLOSED = 10018;
    static constexpr int TRADE_RETCODE_NO_CHANGES = 10025;
    static constexpr int TRADE_RETCODE_CLIENT_DISABLES_AT = 10027;
    static constexpr int TRADE_RETCODE_INVALID_FILL = 10030;
    static constexpr int TRADE_RETCODE_POSITION_CLOSED = 10036;
    static constexpr int TRADE_RETCODE_LONG_ONLY = 10042;
    static constexpr int TRADE_RETCODE_SHORT_ONLY = 10043;
    static constexpr int TRADE_RETCODE_CLOSE_ONLY = 10044;

    // last_error codes of the library itself.
    static constexpr int RES_S_OK = 1;
    static constexpr int RES_E_FAIL = -1;
    static constexpr int RES_E_INVALID_PARAMS = -2;
    static constexpr int RES_E_NOT_FOUND = -4;
    static constexpr int RES_E_AUTH_FAILED = -6;
    static constexpr int RES_E_INTERNAL_FAIL_INIT = -10003;
    static constexpr int RES_E_INTERNAL_FAIL_CONNECT = -10004;
};

}  // namespace orvik::terminal
