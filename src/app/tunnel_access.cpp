#include "app/tunnel_access.h"

namespace qor::app {

std::wstring tunnelAccessText(TunnelAccess access) {
    switch (access) {
        case TunnelAccess::kAsking:
            return L"正在请求管理员授权…";
        case TunnelAccess::kNeedsRoot:
            return L"加速需要以 root 权限运行本程序";
        case TunnelAccess::kRefused:
            return L"未获得管理员授权";
        case TunnelAccess::kNoAgent:
            return L"未找到认证代理，无法请求管理员授权";
        case TunnelAccess::kTimedOut:
            return L"等待管理员授权超时";
        case TunnelAccess::kHelperEnded:
            return L"权限组件意外退出";
        case TunnelAccess::kAnotherTunnel:
            return L"另一个账户的加速连接正在运行";
        case TunnelAccess::kGranted:
        case TunnelAccess::kWithdrawn:
            break;
    }
    return {};
}

}  // namespace qor::app
